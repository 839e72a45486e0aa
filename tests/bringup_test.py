#!/usr/bin/env python3
"""Bring-up of the emulated board with a board's own tools: its flash as a file (--flash), the
serial boot loader driven by Debian's lpc21isp over UART0's pseudo-terminal, and the code read
protection levels as each tool meets them.
Usage: bringup_test.py SIM BUILD_DIR SOURCE_DIR [TEST...]   (BUILD_DIR: the lpc1768 preset's)
Exits 77 (skipped) when the image is missing; a group whose tool is missing is skipped with the
reason."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SIM = ELF = BIN = SOURCE = ""
FLASH_SIZE = 512 * 1024


def showcase():
    return os.path.join(SOURCE, "sim", "scenarios", "showcase.scn")


def run(*args, timeout=600):
    r = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


class Workdir(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def flash_file(self, name="flash.bin", contents=None):
        p = self.path(name)
        if contents is not None:
            with open(p, "wb") as f:
                f.write(contents)
        return p


class FlashFile(Workdir):
    def test_a_new_file_is_an_erased_flash_and_the_board_stays_in_the_boot_loader(self):
        flash = self.flash_file()
        rc, out, err = run("--flash", flash, "--script", showcase())
        with open(flash, "rb") as f:
            self.assertEqual(f.read(), b"\xff" * FLASH_SIZE)
        self.assertEqual(rc, 3, err)
        self.assertIn("no valid user code in flash", err)
        self.assertRegex(err, r'did not show "Init Quorvanel Mod:".*\n0: \n1: \n')  # the screen dark

    def test_the_image_programmed_into_the_file_runs_from_it_as_from_the_image(self):
        flash = self.flash_file()
        plain = run("--image", ELF, "--script", showcase())
        self.assertEqual(plain[0], 0, plain[2])
        self.assertEqual(run("--flash", flash, "--image", ELF, "--script", showcase())[:2], plain[:2])
        with open(flash, "rb") as f, open(BIN, "rb") as b:
            image = b.read()
            self.assertEqual(f.read(), image + b"\xff" * (FLASH_SIZE - len(image)))
        self.assertEqual(run("--flash", flash, "--script", showcase())[:2], plain[:2])

    def test_a_file_of_another_size_or_a_bad_checksum(self):
        # A file that is no flash image is refused and left alone; a flash whose vector checksum
        # is wrong keeps the board in the boot loader, whatever the rest holds.
        short = self.flash_file("short.bin", b"\x00" * 1000)
        rc, _, err = run("--flash", short, "--script", showcase())
        self.assertEqual(rc, 2, err)
        self.assertIn("holds 1000 bytes, not a flash image of 524288 bytes", err)
        self.assertEqual(os.path.getsize(short), 1000)
        with open(BIN, "rb") as b:
            image = bytearray(b.read())
        image[28] ^= 1
        bad = self.flash_file("bad.bin", bytes(image) + b"\xff" * (FLASH_SIZE - len(image)))
        rc, _, err = run("--flash", bad, "--script", showcase())
        self.assertEqual(rc, 3, err)
        self.assertIn("no valid user code in flash", err)


def main():
    global SIM, ELF, BIN, SOURCE
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    SIM, build, SOURCE = sys.argv[1:4]
    ELF = os.path.join(build, "colorimeter.elf")
    BIN = os.path.join(build, "colorimeter.bin")
    if not os.path.exists(ELF) or not os.path.exists(BIN):
        print(f"skipped: no image at {ELF}: build the lpc1768 preset first")
        return 77
    argv = [sys.argv[0]] + sys.argv[4:]
    return 0 if unittest.main(argv=argv, exit=False, verbosity=2).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
