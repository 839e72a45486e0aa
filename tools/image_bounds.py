#!/usr/bin/env python3
"""Static stack and instruction bounds of the LPC1768 image, from its disassembly.

  image_bounds.py ELF OBJDUMP STACK_MAX SYSTICK_MAX I2C0_MAX
        prints the bounds and exits 1 when one is over its budget, or when the code holds
        something the analysis cannot bound (recursion, a dynamic stack adjustment, a loop in
        a handler, an indirect jump)
  image_bounds.py --figures ELF OBJDUMP
        prints the bounds as NAME=VALUE lines, for the tests that compare them with the
        emulator's measurements

Stack: every function's frame is followed along its control flow (pushes and pops, SP
arithmetic, pre-indexed stores and post-indexed loads on SP, so a variadic function's pushed
argument registers count), and a call adds the callee's bound at the depth of the call. The C
library's and libgcc's functions are analysed like the firmware's. An indirect call may reach
any function whose address the image holds as data outside the vector table. The thread's bound
starts at the reset vector. Each exception priority level in use adds its deepest handler and an
exception frame: 8 words, plus the word the core skips to align the frame to 8 bytes. Levels
nest as their priorities allow: SysTick is at the lowest priority (SysTick_Config sets it), I2C0
at priority 0, the reset value, above it. The fault handlers stop the instrument and are not
counted.

Instructions: the longest path from a handler's entry to its return, a call counting as its
callee's longest path; every instruction of an IT block counts, whether its condition holds or
not. A loop in a handler has no static bound and is refused.
"""
import bisect
import re
import struct
import subprocess
import sys

EXCEPTION_FRAME = 32 + 4  # bytes: R0-R3, R12, LR, PC, xPSR, and the alignment word

# Handlers that run while the instrument works: (vector index, name, priority), the priority
# as the firmware configures it (the image tests compare it with what the image writes to the
# NVIC). A lower number pre-empts a higher one; equal numbers never nest.
HANDLERS = [(15, "SysTick", 31), (16 + 10, "I2C0", 0)]

LINE = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
TARGET = re.compile(r"^(?:\S+,\s*)?(?:#)?([0-9a-f]+)\s*(?:<.*>)?\s*$")
CONDITIONS = ("eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le")


class Unbounded(Exception):
    pass


def elf_symbols(data):
    """{address: (name, size)} of the function symbols; aliases keep the first name seen."""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    heads = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    functions, objects = {}, {}
    for h in heads:
        if h[1] != 2:  # SHT_SYMTAB
            continue
        strtab = heads[h[6]][4]
        for off in range(h[4], h[4] + h[5], 16):
            st_name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
            name = data[strtab + st_name:data.index(b"\0", strtab + st_name)].decode()
            if info & 0xF == 2 and 0 < shndx < 0xFF00:  # defined in a section, not absolute
                functions.setdefault(value & ~1, (name, size))
            elif info & 0xF == 1:
                objects[name] = (value, size)
    return functions, objects


def flash_bytes(data):
    """{address: byte string} of the PROGBITS sections loaded below the SRAM."""
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    out = {}
    for i in range(shnum):
        _, sh_type, flags, addr, offset, size = struct.unpack_from("<IIIIII", data, shoff + i * shentsize)
        if sh_type == 1 and flags & 2 and addr < 0x10000000:
            out[addr] = data[offset:offset + size]
    return out


def read(flash, addr, size):
    for base, blob in flash.items():
        if base <= addr and addr + size <= base + len(blob):
            return int.from_bytes(blob[addr - base:addr - base + size], "little")
    raise Unbounded(f"no flash at 0x{addr:X}")


def disassemble(objdump, elf):
    """[(address, mnemonic, operands)] of every instruction, data words left out."""
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], capture_output=True, text=True, check=True)
    insns = []
    for line in out.stdout.splitlines():
        m = LINE.match(line)
        if m and not m.group(2).startswith("."):
            insns.append((int(m.group(1), 16), m.group(2), m.group(3).split("@")[0].strip()))
    return insns


def demangle(names):
    try:
        out = subprocess.run(["arm-none-eabi-c++filt"], input="\n".join(names), capture_output=True, text=True,
                             check=True).stdout.splitlines()
        return dict(zip(names, out))
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}


def short(name):
    """A demangled name without parameters, namespaces of its file and GCC's clone suffixes."""
    name = re.sub(r"\(.*\)( const)?$", "", name.replace("(anonymous namespace)::", ""))
    return re.sub(r"\.(isra|part|constprop|cold)\.\d+", "", name)


REGISTER_NUMBERS = {**{f"r{n}": n for n in range(13)}, "sb": 9, "sl": 10, "fp": 11, "ip": 12, "sp": 13, "lr": 14,
                    "pc": 15}


def registers(operands):
    """Number of registers in a {list}."""
    inside = operands[operands.index("{") + 1:operands.index("}")]
    count = 0
    for part in inside.split(","):
        part = part.strip()
        if "-" in part:
            lo, hi = (REGISTER_NUMBERS[r.strip()] for r in part.split("-"))
            count += hi - lo + 1
        elif part:
            count += 1
    return count


def base_mnemonic(mnemonic):
    """The mnemonic without its width suffix and condition: (base, conditional)."""
    m = mnemonic.split(".")[0]
    for cond in CONDITIONS:
        if m.endswith(cond) and m[:-2] in ("b", "bx", "bl", "blx", "pop", "push", "ldr", "str", "add", "sub", "ldm",
                                           "ldmia", "stmdb", "ldrd", "strd", "mov"):
            return m[:-2], True
    return m, False


class Analysis:
    """The image's code as one stream of instructions: branches may lead anywhere (tail calls,
    the shared tails of libgcc's routines), a call returns to the instruction after it."""

    def __init__(self, elf, objdump):
        data = open(elf, "rb").read()
        symbols, objects = elf_symbols(data)
        self.flash = flash_bytes(data)
        self.insns = disassemble(objdump, elf)
        self.index = {a: i for i, (a, _, _) in enumerate(self.insns)}
        names = {k: short(v) for k, v in demangle(sorted({n for n, _ in symbols.values()})).items()}
        self.starts = sorted(symbols)
        self.names = [names[symbols[a][0]] for a in self.starts]
        vectors_at, vectors_size = objects.get("__Vectors", (0, 4 * (16 + 35)))
        self.vectors = [read(self.flash, vectors_at + 4 * i, 4) for i in range(vectors_size // 4)]
        # Functions whose address the image holds as data: the targets an indirect call may reach.
        self.address_taken = set()
        for base, blob in self.flash.items():
            for off in range(0, len(blob) - 3, 4):
                addr = base + off
                if vectors_at <= addr < vectors_at + vectors_size:
                    continue
                word = int.from_bytes(blob[off:off + 4], "little")
                if word & 1 and (word & ~1) in symbols:
                    self.address_taken.add(word & ~1)
        self.stack_memo, self.count_memo, self.returns_memo = {}, {}, {}

    def name(self, addr):
        k = bisect.bisect_right(self.starts, addr) - 1
        return self.names[k] if k >= 0 else f"0x{addr:X}"

    def at(self, addr):
        if addr not in self.index:
            raise Unbounded(f"control reaches 0x{addr:X}, where no instruction is")
        return self.index[addr]

    def where(self, i):
        addr = self.insns[i][0]
        return f"0x{addr:X} in {self.name(addr)}"

    def step(self, i):
        """(successor indices, callee addresses, whether it returns) of instruction i."""
        addr, mnemonic, operands = self.insns[i]
        base, conditional = base_mnemonic(mnemonic)
        nxt = [i + 1] if i + 1 < len(self.insns) else []
        target = TARGET.match(operands)
        if base in ("b", "cbz", "cbnz"):
            fall = nxt if (conditional or base != "b") else []
            return [self.at(int(target.group(1), 16))] + fall, [], False
        if base in ("bl", "blx"):
            callees = ([int(target.group(1), 16)] if target and not operands.startswith("r")
                       else sorted(self.address_taken))
            # After a call that never returns (a halt, main) comes other code.
            return (nxt if any(self.returns(c) for c in callees) else []), callees, False
        if base == "bx":
            if operands != "lr":
                raise Unbounded(f"indirect jump at {self.where(i)}")
            return (nxt if conditional else []), [], True
        if base in ("pop", "ldm", "ldmia") and "pc" in operands or base == "ldr" and operands.startswith("pc"):
            if base == "ldr" and not operands.startswith("pc, [sp]"):
                raise Unbounded(f"indirect jump at {self.where(i)}")
            return (nxt if conditional else []), [], True
        if base in ("tbb", "tbh"):
            # The table follows the instruction; its length is the bound the index was checked
            # against (`cmp rN, #MAX` just before), and no entry leads back into the table.
            table, size = addr + 4, 1 if base == "tbb" else 2
            index = re.search(r"(r\d+)", operands.split(",", 1)[1]).group(1)
            entries = next((int(o.rsplit("#", 1)[1]) + 1 for _, m, o in reversed(self.insns[max(0, i - 4):i])
                            if m.startswith("cmp") and re.match(index + r",\s*#\d+$", o)), None)
            if entries is None:
                raise Unbounded(f"table branch at {self.where(i)} without a bound on its index")
            targets = [table + 2 * read(self.flash, table + k * size, size) for k in range(entries)]
            if min(targets) < table + entries * size:
                raise Unbounded(f"table branch at {self.where(i)} leads into its table")
            return [self.at(d) for d in targets], [], False
        if operands.split(",")[0].strip() == "pc":
            raise Unbounded(f"indirect jump at {self.where(i)}")
        return nxt, [], False

    def returns(self, entry):
        """Whether any return is reachable from entry (without following calls)."""
        if entry not in self.returns_memo:
            self.returns_memo[entry] = False  # while being worked out: a recursion returns nothing new
            seen, work, found = set(), [self.at(entry)], False
            while work and not found:
                i = work.pop()
                if i in seen:
                    continue
                seen.add(i)
                addr, mnemonic, operands = self.insns[i]
                base, conditional = base_mnemonic(mnemonic)
                if base in ("bl", "blx"):
                    work.append(i + 1)  # optimistic here; step() decides with the callee known
                    continue
                nxt, _, ret = self.step(i)
                found = ret
                work.extend(nxt)
            self.returns_memo[entry] = found
        return self.returns_memo[entry]

    def sp_change(self, i):
        """Bytes the instruction pushes (negative: pops) onto the stack."""
        addr, mnemonic, operands = self.insns[i]
        base, conditional = base_mnemonic(mnemonic)
        delta = None
        if base == "push" or base in ("stmdb", "stmfd") and operands.startswith("sp!"):
            delta = 4 * registers(operands)
        elif base == "pop" or base in ("ldm", "ldmia", "ldmfd") and operands.startswith("sp!"):
            delta = -4 * registers(operands)
        elif base in ("sub", "subw", "add", "addw") and re.match(r"^sp,\s*(sp,\s*)?#\d+$", operands):
            n = int(operands.rsplit("#", 1)[1])
            delta = n if base.startswith("sub") else -n
        elif m := re.search(r"\[sp,\s*#(-?\d+)\]!$", operands):
            delta = -int(m.group(1))
        elif m := re.search(r"\[sp\],\s*#(-?\d+)$", operands):
            delta = -int(m.group(1))
        elif operands.startswith("sp,") or base in ("vpush", "vpop"):
            raise Unbounded(f"stack pointer changed by '{mnemonic} {operands}' at {self.where(i)}")
        if delta is None:
            return 0
        if conditional and "pc" not in operands:
            raise Unbounded(f"conditional stack change at {self.where(i)}")
        return delta

    def stack(self, entry, chain=()):
        """(bound in bytes, [(function, depth)]) of the deepest path from entry."""
        if entry in self.stack_memo:
            return self.stack_memo[entry]
        if entry in chain:
            raise Unbounded("recursion: " + " > ".join(self.name(a) for a in chain + (entry,)))
        first = self.at(entry)
        depth = {first: 0}
        work = [first]
        best = (0, [(self.name(entry), 0)])
        while work:
            i = work.pop()
            d = depth[i]
            nxt, callees, ret = self.step(i)
            for callee in callees:
                sub, path = self.stack(callee, chain + (entry,))
                if d + sub > best[0]:
                    best = (d + sub, [(self.name(entry), d)] + path)
            after = d + self.sp_change(i)
            if after > best[0]:
                best = (after, [(self.name(entry), after)])
            if ret:
                after = d  # a conditional return: the code after it runs on the frame it did not pop
            for j in nxt:
                if j not in depth:
                    depth[j] = after
                    work.append(j)
                elif depth[j] != after:
                    raise Unbounded(f"stack depths {depth[j]} and {after} meet at {self.where(j)}")
        self.stack_memo[entry] = best
        return best

    def instructions(self, entry, chain=()):
        """Instructions on the longest path from entry to its return."""
        if entry in self.count_memo:
            return self.count_memo[entry]
        if entry in chain:
            raise Unbounded("recursion: " + " > ".join(self.name(a) for a in chain + (entry,)))
        longest = {}

        def visit(i, on_path):
            if i in longest:
                return longest[i]
            if i in on_path:
                raise Unbounded(f"loop at {self.where(i)}: no static instruction bound")
            on_path.add(i)
            nxt, callees, _ = self.step(i)
            here = 1 + max((self.instructions(c, chain + (entry,)) for c in callees), default=0)
            longest[i] = here + max((visit(j, on_path) for j in nxt), default=0)
            on_path.discard(i)
            return longest[i]

        self.count_memo[entry] = visit(self.at(entry), set())
        return self.count_memo[entry]

    def handler(self, vector):
        return self.vectors[vector] & ~1


def path_text(path):
    return " > ".join(f"{name} {depth} B" for name, depth in path)


def bounds(a):
    thread, thread_path = a.stack(a.handler(1))
    levels = {}  # priority: (stack bound, name)
    counts = {}
    for vector, name, priority in HANDLERS:
        b, _ = a.stack(a.handler(vector))
        levels[priority] = max(levels.get(priority, (0, "")), (b, name))
        counts[name] = a.instructions(a.handler(vector))
    worst = thread + sum(EXCEPTION_FRAME + b for b, _ in levels.values())
    return thread, thread_path, levels, worst, counts


def main():
    args = sys.argv[1:]
    figures = args[:1] == ["--figures"]
    if figures:
        args = args[1:]
    if len(args) != (2 if figures else 5):
        print(__doc__)
        return 2
    try:
        a = Analysis(args[0], args[1])
        thread, thread_path, levels, worst, counts = bounds(a)
    except Unbounded as e:
        print(f"static bounds: cannot bound the image: {e}")
        return 1
    if figures:
        print(f"thread_stack={thread}")
        for priority, (b, name) in sorted(levels.items(), reverse=True):
            print(f"{name.lower()}_stack={b}")
        for _, name, priority in HANDLERS:
            print(f"{name.lower()}_priority={priority}")
        print(f"worst_stack={worst}")
        for name, n in counts.items():
            print(f"{name.lower()}_instructions={n}")
        return 0
    stack_max, systick_max, i2c0_max = (int(v) for v in args[2:5])
    print(f"static stack bound: thread {thread} B ({path_text(thread_path)})")
    nested = ", ".join(f"{name} (priority {p}) {b} B + {EXCEPTION_FRAME} B frame"
                       for p, (b, name) in sorted(levels.items(), reverse=True))
    print(f"static stack bound: with the handlers nested on top ({nested}): {worst} B of {stack_max}")
    print(f"static instruction bound: SysTick {counts['SysTick']} of {systick_max}, "
          f"I2C0 {counts['I2C0']} of {i2c0_max} (longest path)")
    over = worst > stack_max or counts["SysTick"] > systick_max or counts["I2C0"] > i2c0_max
    if over:
        print("static bounds: over budget")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
