#!/usr/bin/env python3
"""gdb-multiarch reads the image's debug information: each function FUNC takes a breakpoint at a
source line (inlined copies count), and `list main` shows main's source, found from the
repository's root by the ELF's relative paths. Run from the repository's root.

  image_debug_test.py GDB ELF FUNC...
"""
import re
import subprocess
import sys


def main():
    gdb, elf, functions = sys.argv[1], sys.argv[2], sys.argv[3:]
    args = [gdb, "-batch", "-nx", elf]
    for f in functions:
        args += ["-ex", f"break {f}"]
    args += ["-ex", "list main"]
    out = subprocess.run(args, capture_output=True, text=True).stdout + "\n"
    failures = 0
    for f in functions:
        if f'Function "{f}" not defined' in out:
            print(f"break {f}: not found")
            failures += 1
    # "Breakpoint 3 at 0x115a: file firmware/..., line 12." or "... at 0xd5c: NAME. (2 locations)"
    placed = re.findall(r"^Breakpoint \d+ at 0x[0-9a-f]+: (?:file \S+, line \d+|\S+\. \(\d+ locations\))", out, re.M)
    if len(placed) != len(functions):
        print(f"{len(placed)} of {len(functions)} breakpoints at source lines")
        failures += 1
    # The firmware's files by their paths in the repository, not through the build's folders.
    if not re.search(r"^Breakpoint \d+ at 0x[0-9a-f]+: file firmware/app/main\.cpp, line \d+\.$", out, re.M):
        print("break main: not at firmware/app/main.cpp")
        failures += 1
    if not re.search(r"^\d+\s+.*\bint main\(\) \{$", out, re.M):
        print("list main: main's source not shown")
        failures += 1
    if failures:
        print(out)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
