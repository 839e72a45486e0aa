#!/usr/bin/env python3
"""The emulated core against QEMU's Cortex-M3: each core test image (tests/image_fixtures/oracle)
runs on QEMU's MPS2 AN385 board and on colorimeter-sim, both halted at reset under
gdb-multiarch, which reads the registers there, runs to oracle_done and reads the trace the
image left in RAM. The two traces are compared field by field.
Usage: qemu_oracle_test.py SIM FIXTURE_DIR [NAME...]
Exits 77 (skipped) when qemu-system-arm or gdb-multiarch is missing."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

QEMU = shutil.which("qemu-system-arm")
GDB = shutil.which("gdb-multiarch")
TRACE = 0x2007C000
MAX_PAIRS = 200
# Registers gdb reads at reset, before the image runs (QEMU's server has no others of the
# M profile's), and the bits of each compared: QEMU resets with the Z flag set, where the
# LPC1768's flags are clear, so xPSR's T bit and exception number alone.
RESET_REGISTERS = {"pc": 0xFFFFFFFF, "sp": 0xFFFFFFFF, "xpsr": 0x010001FF}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_gdb(elf, port):
    commands = ["set confirm off", f"target remote :{port}"]
    commands += [f"p/x ${r}" for r in RESET_REGISTERS]
    commands += ["break oracle_done", "continue", f"x/{3 + 2 * MAX_PAIRS}xw {TRACE:#x}", "kill"]
    args = [GDB, "-nx", "-batch", elf]
    for c in commands:
        args += ["-ex", c]
    run = subprocess.run(args, capture_output=True, text=True, timeout=60)
    return run.stdout + run.stderr


def parse(out):
    """(registers at reset, [(tag, value)...]) from gdb's output."""
    values = [int(v, 16) for v in re.findall(r"^\$\d+ = (0x[0-9a-f]+|\d+)$", out, re.M)]
    if len(values) < len(RESET_REGISTERS) or "oracle_done" not in out:
        raise AssertionError("the image did not reach oracle_done:\n" + out)
    registers = dict(zip(RESET_REGISTERS, values))
    words = [int(w, 16) for line in re.findall(r"^0x2007[0-9a-f]+:\s+(.*)$", out, re.M) for w in line.split()]
    count = words[2]
    pairs = []
    for i in range(count):
        tag = words[3 + 2 * i].to_bytes(4, "little").decode("latin-1")
        pairs.append((tag, words[4 + 2 * i]))
    return registers, pairs


def on_qemu(elf):
    port = free_port()
    qemu = subprocess.Popen([QEMU, "-M", "mps2-an385", "-cpu", "cortex-m3", "-nographic", "-monitor", "none",
                             "-serial", "none", "-S", "-gdb", f"tcp:127.0.0.1:{port}", "-kernel", elf],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The probe's connection must be gone before gdb's: QEMU serves one client at a time.
        time.sleep(0.2)
        return parse(run_gdb(elf, port))
    finally:
        qemu.kill()
        qemu.wait()


def on_emulator(sim, elf):
    with tempfile.TemporaryDirectory() as d:
        script = os.path.join(d, "run.scn")
        with open(script, "w") as f:
            f.write("wait 20s\n")
        err_path = os.path.join(d, "stderr")
        with open(err_path, "w") as err:
            proc = subprocess.Popen([sim, "--image", elf, "--script", script, "--gdb", "0"],
                                    stdout=subprocess.DEVNULL, stderr=err, text=True)
            try:
                port = None
                deadline = time.monotonic() + 30
                while port is None and time.monotonic() < deadline and proc.poll() is None:
                    with open(err_path) as f:
                        m = re.search(r"GDB server on 127\.0\.0\.1:(\d+)", f.read())
                    port = int(m.group(1)) if m else None
                    time.sleep(0.02)
                if port is None:
                    raise AssertionError("colorimeter-sim did not announce its GDB server")
                return parse(run_gdb(elf, port))
            finally:
                proc.kill()
                proc.wait()


def compare(name, qemu, ours):
    """Lines naming every difference; a table of the fields compared."""
    (qregs, qpairs), (oregs, opairs) = qemu, ours
    failures = []
    rows = []
    for r, mask in RESET_REGISTERS.items():
        rows.append((f"reset {r}", qregs[r] & mask, oregs[r] & mask))
    for i in range(max(len(qpairs), len(opairs))):
        q = qpairs[i] if i < len(qpairs) else ("----", None)
        o = opairs[i] if i < len(opairs) else ("----", None)
        label = q[0] if q[0] == o[0] else f"{q[0]}|{o[0]}"
        rows.append((f"{i:3} {label}", q[1], o[1]))
    print(f"{name}: {len(rows)} fields")

    def fmt(v):
        return "-" if v is None else f"{v:#010x}"
    for label, q, o in rows:
        mark = "" if q == o and "|" not in label else "   <-- differs"
        print(f"  {label:14} qemu {fmt(q)}  emulator {fmt(o)}{mark}")
        if mark:
            failures.append(label)
    return failures


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    sim, fixtures = sys.argv[1:3]
    names = sys.argv[3:] or ["exceptions", "faults"]
    if QEMU is None:
        print("skipped: qemu-system-arm is not installed (scripts/common.sh installs it)")
        return 77
    if GDB is None:
        print("skipped: gdb-multiarch is not installed (scripts/common.sh installs it)")
        return 77
    # Every image first: a missing one skips the whole comparison, never one that has already
    # found a difference.
    elfs = {name: os.path.join(fixtures, f"oracle_{name}.elf") for name in names}
    missing = [elf for elf in elfs.values() if not os.path.exists(elf)]
    if missing:
        print(f"skipped: no image at {', '.join(missing)}: build the lpc1768 preset first")
        return 77
    failed = []
    for name, elf in elfs.items():
        failed += [f"{name}: {f}" for f in compare(name, on_qemu(elf), on_emulator(sim, elf))]
    if failed:
        print("differences:\n  " + "\n  ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
