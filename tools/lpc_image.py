#!/usr/bin/env python3
"""Checks and finishes the LPC1768 image.

  lpc_image.py stamp ELF          writes the boot ROM checksum into vector table entry 7
  lpc_image.py check BIN          exits 1 unless entry 7 is minus the sum of entries 0..6 and
                                  the code read protection word at 0x2FC protects nothing
  lpc_image.py budget ELF NM FLASH_MAX RAM_MAX
                                  prints flash and RAM use, exits 1 when over a budget

The LPC17xx boot ROM starts user code only when the 32-bit sum of the first eight vector
table words is 0. It reads the word at 0x2FC as code read protection: CRP1-3 lock the debug
port and restrict ISP (CRP3 ends every later flashing by ISP), NO_ISP keeps the ISP entry pin from
being sampled. The image must hold none of them.
"""
import struct
import subprocess
import sys

FLASH_BASE, SRAM_BASE = 0x0, 0x10000000
CRP_ADDRESS = 0x2FC
CRP_LEVELS = {0x12345678: "CRP1", 0x87654321: "CRP2", 0x43218765: "CRP3", 0x4E697370: "NO_ISP"}


def checksum(words):
    return (-sum(words[:7])) & 0xFFFFFFFF


def elf_sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise SystemExit("not a little-endian ELF32 file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    heads = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab = heads[shstrndx][4]
    for h in heads:
        name_end = data.index(b"\0", strtab + h[0])
        yield data[strtab + h[0]:name_end].decode(), h  # (name, type, flags, addr, offset, size, ...)


def stamp(path):
    data = bytearray(open(path, "rb").read())
    for name, h in elf_sections(data):
        sh_type, addr, offset, size = h[1], h[3], h[4], h[5]
        if sh_type == 1 and addr == FLASH_BASE and size >= 32:  # PROGBITS at flash address 0
            words = list(struct.unpack_from("<8I", data, offset))
            struct.pack_into("<I", data, offset + 28, checksum(words))
            open(path, "wb").write(data)
            print(f"vector checksum 0x{checksum(words):08X} stamped into {name} of {path}")
            return 0
    raise SystemExit("no section at flash address 0")


def check(path):
    data = open(path, "rb").read()
    words = struct.unpack_from("<8I", data, 0)
    if sum(words) & 0xFFFFFFFF != 0:
        print(f"{path}: vector checksum wrong: entry 7 is 0x{words[7]:08X}, needs 0x{checksum(words):08X}")
        return 1
    if len(data) < CRP_ADDRESS + 4:
        print(f"{path}: ends before the code read protection word at 0x{CRP_ADDRESS:X}")
        return 1
    crp, = struct.unpack_from("<I", data, CRP_ADDRESS)
    if crp in CRP_LEVELS:
        print(f"{path}: code read protection word 0x{crp:08X} at 0x{CRP_ADDRESS:X} is {CRP_LEVELS[crp]}: "
              "the boot ROM would lock the chip")
        return 1
    print(f"{path}: vector checksum 0x{words[7]:08X} valid, code read protection off (0x{crp:08X})")
    return 0


def load_segments(data):
    """(paddr, filesz) of every PT_LOAD program header: what a programmer writes to memory."""
    phoff, = struct.unpack_from("<I", data, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x2A)
    for i in range(phnum):
        p_type, _, _, paddr, filesz = struct.unpack_from("<IIIII", data, phoff + i * phentsize)
        if p_type == 1:
            yield paddr, filesz


def budget(elf, nm, flash_max, ram_max):
    data = open(elf, "rb").read()
    # Every byte loaded at a flash address: code, constants, unwind index, .data's initial values
    # and the padding between them.
    flash = sum(size for paddr, size in load_segments(data) if paddr < SRAM_BASE)
    symbols = {}
    for line in subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    ram = symbols["__initial_sp"] - SRAM_BASE
    stack = symbols["__initial_sp"] - symbols["__bss_end"]
    globals_ = symbols["__bss_end"] - SRAM_BASE
    print(f"LPC1768 image: flash {flash} bytes of {flash_max} ({flash_max - flash} spare); "
          f"RAM {ram} bytes of {ram_max} ({globals_} globals + {stack} stack; {ram_max - ram} spare)")
    ok = flash <= flash_max and ram <= ram_max
    if not ok:
        print("LPC1768 image over budget")
    return 0 if ok else 1


def main():
    cmd = sys.argv[1] if len(sys.argv) > 1 else ""
    if cmd == "stamp" and len(sys.argv) == 3:
        return stamp(sys.argv[2])
    if cmd == "check" and len(sys.argv) == 3:
        return check(sys.argv[2])
    if cmd == "budget" and len(sys.argv) == 6:
        return budget(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
