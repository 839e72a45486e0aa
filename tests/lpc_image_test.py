#!/usr/bin/env python3
"""tools/lpc_image.py check on copies of the image whose code read protection word (0x2FC) holds
each of the boot ROM's protection values: each copy is refused and named; other values pass.

  lpc_image_test.py LPC_IMAGE_PY BIN WORKDIR
"""
import os
import struct
import subprocess
import sys

# (word at 0x2FC, refused, what the check's report names)
CASES = [
    (0x12345678, True, "CRP1"),
    (0x87654321, True, "CRP2"),
    (0x43218765, True, "CRP3"),
    (0x4E697370, True, "NO_ISP"),
    (0xFFFFFFFF, False, "code read protection off"),
    (0x00000000, False, "code read protection off"),
    (0x12345679, False, "code read protection off"),  # one bit from CRP1
]


def main():
    tool, image, workdir = sys.argv[1:4]
    data = bytearray(open(image, "rb").read())
    failures = 0
    for word, refused, named in CASES:
        struct.pack_into("<I", data, 0x2FC, word)
        fixture = os.path.join(workdir, f"crp_{word:08X}.bin")
        open(fixture, "wb").write(data)
        run = subprocess.run([sys.executable, tool, "check", fixture], capture_output=True, text=True)
        if (run.returncode == 1) != refused or named not in run.stdout:
            print(f"0x{word:08X}: exit {run.returncode}, expected {'refusal' if refused else 'pass'} "
                  f"naming '{named}':\n{run.stdout}{run.stderr}")
            failures += 1
        os.remove(fixture)
    print(f"{len(CASES) - failures} of {len(CASES)} protection words judged as the boot ROM would")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
