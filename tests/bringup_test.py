#!/usr/bin/env python3
"""Bring-up of the emulated board with a board's own tools: its flash as a file (--flash), the
serial boot loader driven by Debian's lpc21isp over UART0's pseudo-terminal, OpenOCD over JTAG
and gdb-multiarch through OpenOCD, and the code read protection levels as each tool meets them.
Usage: bringup_test.py SIM BUILD_DIR SOURCE_DIR [TEST...]   (BUILD_DIR: the lpc1768 preset's)
Exits 77 (skipped) when the image is missing; a group whose tool is missing is skipped with the
reason."""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SIM = ELF = BIN = SOURCE = ""
FLASH_SIZE = 512 * 1024
LPC21ISP = shutil.which("lpc21isp")
OPENOCD = shutil.which("openocd")
GDB = shutil.which("gdb-multiarch")
CRP = {"CRP1": 0x12345678, "CRP2": 0x87654321, "CRP3": 0x43218765, "NO_ISP": 0x4E697370}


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


def programmed(crp=None):
    """The flash as a programmer leaves it with the image, its CRP word set when asked."""
    with open(BIN, "rb") as b:
        image = bytearray(b.read())
    if crp is not None:
        struct.pack_into("<I", image, 0x2FC, CRP[crp])
    return bytes(image) + b"\xff" * (FLASH_SIZE - len(image))


class Board:
    """colorimeter-sim on a flash file with UART0 on a pseudo-terminal, in the boot loader when
    the flash holds no valid code or `hold_isp` holds button 5 (P2.10) at power-up."""

    def __init__(self, flash, hold_isp=False, extra=("--uart0", "pty"), announce=r"UART0 on (/dev/pts/\d+)",
                 scenario="wait 600s\n"):
        self.dir = tempfile.TemporaryDirectory()
        script = os.path.join(self.dir.name, "run.scn")
        with open(script, "w") as f:
            f.write(("hold 5\n" if hold_isp else "") + scenario)
        self.err_path = os.path.join(self.dir.name, "stderr")
        self.err = open(self.err_path, "w")
        self.proc = subprocess.Popen([SIM, "--flash", flash, "--script", script, *extra],
                                     stdout=subprocess.DEVNULL, stderr=self.err, text=True)
        self.tty = self._announced(announce)

    def _announced(self, pattern):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.err_path) as f:
                m = re.search(pattern, f.read())
            if m:
                return m.group(1)
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise AssertionError(f"colorimeter-sim did not announce /{pattern}/")

    def finished(self, timeout):
        """What the simulator reported once its scenario has ended, or None after `timeout` s."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)
        self.err.close()
        self.dir.cleanup()


def lpc21isp(*args, tty, timeout=300):
    """lpc21isp as on a board: the device path and the board's 12 MHz crystal."""
    start = time.monotonic()
    r = subprocess.run([LPC21ISP, *args, tty, "115200", "12000"], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr, time.monotonic() - start


@unittest.skipIf(LPC21ISP is None, "lpc21isp is not installed (scripts/common.sh installs it)")
class Isp(Workdir):
    def test_detectonly_names_the_lpc1768(self):
        board = Board(self.flash_file())
        try:
            rc, out, _ = lpc21isp("-detectonly", tty=board.tty)
        finally:
            board.stop()
        self.assertEqual(rc, 0, out)
        self.assertIn("Read part ID: LPC1768, 512 kiB FLASH / 64 kiB SRAM (0x26013F37)", out)

    def test_writes_the_bin_into_an_erased_flash_and_the_board_then_runs_it(self):
        flash = self.flash_file()
        board = Board(flash)
        try:
            rc, out, wall = lpc21isp("-bin", "-verify", "-donotstart", BIN, tty=board.tty)
        finally:
            board.stop()
        self.assertEqual(rc, 0, out)
        self.assertIn("Download Finished and Verified correct", out)
        print(f"\nlpc21isp wrote and verified {os.path.getsize(BIN)} bytes in {wall:.2f} s", file=sys.stderr)
        with open(flash, "rb") as f, open(BIN, "rb") as b:
            image = b.read()
            self.assertEqual(f.read(len(image)), image)
        plain = run("--image", ELF, "--script", showcase())
        self.assertEqual(plain[0], 0, plain[2])
        self.assertEqual(run("--flash", flash, "--script", showcase())[:2], plain[:2])

    def test_button_5_at_power_up_is_the_way_into_isp_over_valid_code(self):
        board = Board(self.flash_file(contents=programmed()), hold_isp=True)
        try:
            rc, out, _ = lpc21isp("-detectonly", tty=board.tty)
        finally:
            board.stop()
        self.assertEqual(rc, 0, out)
        self.assertIn("LPC1768", out)

    def test_each_protection_level_refuses_as_the_manual_says(self):
        # (level, lpc21isp's arguments, what it reports): CRP1 and CRP2 answer, but refuse the
        # erase of sector 0 alone (lpc21isp's first step); CRP1 erases the whole flash and then
        # refuses the compare, CRP2 the write to RAM; CRP3 and NO_ISP ignore P2.10.
        refused = "CODE READ PROTECTION ENABLED"
        cases = [
            ("CRP1", ["-bin", "-donotstart", BIN], "Wrong answer on Erase-Command"),
            ("CRP1", ["-bin", "-verify", "-wipe", "-donotstart", BIN], "Wrong answer on Compare-Command"),
            ("CRP2", ["-bin", "-donotstart", BIN], "Wrong answer on Erase-Command"),
            ("CRP2", ["-bin", "-wipe", "-donotstart", BIN], "Wrong answer on Write-Command"),
            ("CRP2", ["-detectonly"], "LPC1768"),
            ("CRP3", ["-detectonly", "-try5"], "no answer on '?'"),
            ("NO_ISP", ["-detectonly", "-try5"], "no answer on '?'"),
        ]
        for level, args, says in cases:
            with self.subTest(level=level, args=args):
                board = Board(self.flash_file(contents=programmed(level)), hold_isp=True)
                try:
                    rc, out, _ = lpc21isp(*args, tty=board.tty)
                finally:
                    board.stop()
                self.assertIn(says, out)
                if "-detectonly" in args and level.startswith("CRP") and level != "CRP3":
                    self.assertEqual(rc, 0, out)
                elif level in ("CRP1", "CRP2"):
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn(refused, out)
                else:
                    self.assertNotEqual(rc, 0, out)


def openocd_args(port, *commands, gdb_port="disabled"):
    """OpenOCD with the board's target file; only the adapter lines differ from the board's."""
    adapter = f"adapter driver remote_bitbang; remote_bitbang host 127.0.0.1; remote_bitbang port {port}"
    args = [OPENOCD, "-c", adapter, "-f", "target/lpc17xx.cfg",
            "-c", f"gdb_port {gdb_port}; telnet_port disabled; tcl_port disabled"]
    for c in commands:
        args += ["-c", c]
    return args


def openocd(port, *commands, timeout=300):
    args = openocd_args(port, *commands)
    start = time.monotonic()
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr, time.monotonic() - start


def jtag_board(flash, scenario="wait 600s\n"):
    return Board(flash, extra=("--jtag", "0"), announce=r"JTAG \(remote_bitbang\) on 127\.0\.0\.1:(\d+)",
                 scenario=scenario)


@unittest.skipIf(OPENOCD is None, "openocd is not installed (scripts/common.sh installs it)")
class Jtag(Workdir):
    def test_program_verify_reset_on_an_erased_flash_then_the_board_runs_it(self):
        # The board waits in the boot loader; after OpenOCD's reset it runs the image at once.
        flash = self.flash_file()
        board = jtag_board(flash, scenario='until "REG_CTL= 000019" 60s\n')
        try:
            rc, out, wall = openocd(board.tty, f"program {ELF} verify reset exit")
            started = board.finished(timeout=30)
        finally:
            board.stop()
        self.assertEqual(rc, 0, out)
        self.assertIsNotNone(started, "the board did not start the image after OpenOCD's reset")
        self.assertNotIn("did not show", started)
        self.assertIn("tap/device found: 0x4ba00477", out)
        self.assertIn("** Verified OK **", out)
        print(f"\nOpenOCD programmed and verified the image in {wall:.2f} s", file=sys.stderr)
        plain = run("--image", ELF, "--script", showcase())
        self.assertEqual(plain[0], 0, plain[2])
        self.assertEqual(run("--flash", flash, "--script", showcase())[:2], plain[:2])

    def test_code_read_protection_locks_the_port(self):
        # CRP1, CRP2 and CRP3 keep the JTAG port disabled (TDO high: the scan reads all ones);
        # NO_ISP leaves it alone.
        for level, locked in [("CRP1", True), ("CRP2", True), ("CRP3", True), ("NO_ISP", False)]:
            with self.subTest(level=level):
                board = jtag_board(self.flash_file(contents=programmed(level)))
                try:
                    rc, out, _ = openocd(board.tty, "init", "exit", timeout=60)
                finally:
                    board.stop()
                if locked:
                    self.assertNotEqual(rc, 0, out)
                    self.assertIn("all ones", out)
                else:
                    self.assertEqual(rc, 0, out)
                    self.assertIn("Cortex-M3 r2p0 processor detected", out)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@unittest.skipIf(OPENOCD is None or GDB is None,
                 "openocd or gdb-multiarch is not installed (scripts/common.sh installs them)")
class Gdb(Workdir):
    # The board waits in the boot loader (an erased flash) until gdb has loaded the image and
    # continued; the first screen after the start-up takes a measurement.
    SCENARIO = 'until "REG_CTL= 000019" 60s\npress 5\nwait 600s\n'

    def test_the_board_recipe_through_openocd(self):
        # docs/emulator.md's recipe for a board (reset, load, a breakpoint in the measurement),
        # then a backtrace to main, stepi and next, a watchpoint on the DWT, and a reset.
        board = Board(self.flash_file(), extra=("--jtag", "0"), scenario=self.SCENARIO,
                      announce=r"JTAG \(remote_bitbang\) on 127\.0\.0\.1:(\d+)")
        port = free_port()
        log = open(self.path("openocd.log"), "w")
        server = subprocess.Popen(openocd_args(board.tty, gdb_port=port), stdout=log, stderr=subprocess.STDOUT)

        def said():
            with open(self.path("openocd.log")) as f:
                return f.read()
        try:
            deadline = time.monotonic() + 30
            while f"port {port} for gdb" not in said():
                self.assertLess(time.monotonic(), deadline, "OpenOCD did not listen for gdb")
                self.assertIsNone(server.poll(), said())
                time.sleep(0.05)
            commands = [f"target extended-remote :{port}", "monitor reset halt", "load",
                        "break CONVERSION_Quorvanel_AVERAGE", "continue",
                        "bt", "x/2i $pc", "stepi", "p/x $pc", "next", "frame",
                        "delete", "watch Data_valid", "continue",
                        "delete", "monitor reset halt", "p $pc", "stepi", "p $pc"]
            args = [GDB, "-q", "-batch", "-nx", "-x", os.path.join(SOURCE, "tools/board.gdb"), ELF]
            for c in commands:
                args += ["-ex", c]
            start = time.monotonic()
            r = subprocess.run(args, capture_output=True, text=True, timeout=120, cwd=SOURCE)
            wall = time.monotonic() - start
        finally:
            server.terminate()
            server.wait(timeout=30)
            log.close()
            board.stop()
        out = r.stdout + r.stderr
        self.assertRegex(out, r"Transfer rate: ")
        self.assertRegex(out, r"Breakpoint 1, CONVERSION_Quorvanel_AVERAGE \(\) at firmware/app/measure\.cpp:(\d+)")
        self.assertRegex(out, r"#1 .* in main \(\) at firmware/app/main\.cpp:\d+")
        # stepi: the next instruction; next: a later line of the measurement.
        following = re.search(r"=> 0x[0-9a-f]+ <[^>]*>:[^\n]*\n\s+(0x[0-9a-f]+) <", out)
        self.assertIsNotNone(following, out)
        self.assertIn(f"$1 = {following.group(1)}", out)
        frames = re.findall(r"#0  CONVERSION_Quorvanel_AVERAGE \(\) at firmware/app/measure\.cpp:(\d+)", out)
        self.assertEqual(len(frames), 2, out)  # bt's, then frame's after next
        self.assertGreater(int(frames[1]), int(frames[0]), out)
        # The DWT comparator halts at the measurement's end, where it marks the reading valid.
        self.assertRegex(out, r"Hardware watchpoint 2: Data_valid\s+Old value = 0\s+New value = 1")
        # monitor reset halt: on the reset vector; a step from there is its next instruction.
        self.assertRegex(out, r"\$2 = .* <Reset_Handler\(\)>\n")
        self.assertRegex(out, r"\$3 = .* <Reset_Handler\(\)\+[24]>\n")
        transfer = re.search(r"Transfer rate: .*", out).group(0)
        print(f"\ngdb through OpenOCD: the session took {wall:.2f} s; load: {transfer}", file=sys.stderr)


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
