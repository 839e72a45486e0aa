#!/usr/bin/env python3
"""Runs colorimeter-sim's terminal front-end in a pseudo-terminal, as a person at a terminal
would: reads what it draws, types keys, resizes the window, interrupts it, and checks that the
terminal is restored afterwards.  Usage: check_terminal.py SIM
With --boot-loader LPC1768_BUILD_DIR SIM instead: the image's flash written by lpc21isp through the
serial boot loader, the terminal's power keys taking the board in and out of it (exit 77, skipped,
without the image or lpc21isp).

Every wait is for a state of the drawn text, with a generous limit."""
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

RUNNING = []  # programs to stop should a check fail
LIMIT = 60.0  # seconds; the instrument runs at real-time pace
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class Sim:
    def __init__(self, sim, env, args=()):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(sim, [sim, *args], env)
        RUNNING.append(self.pid)
        self.resize(80, 24)
        self.raw = b""

    def resize(self, columns, rows):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def read_some(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the program has ended and closed the terminal
            return False
        self.raw += data
        return bool(data)

    def text_since(self, mark):
        return ESCAPE.sub(b"", self.raw[mark:]).decode(errors="replace")

    def wait_for(self, text, since=0):
        deadline = time.monotonic() + LIMIT
        while text not in self.text_since(since):
            if time.monotonic() > deadline or not self.read_some(deadline - time.monotonic()):
                if text in self.text_since(since):
                    break
                raise AssertionError(f"never drew {text!r}; last drawn:\n{self.text_since(since)[-600:]}")
        return len(self.raw)

    def send(self, keys):
        os.write(self.fd, keys)

    def finish(self):
        """Waits for the end; the exit status and whether echo and line editing are back."""
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline and self.read_some(deadline - time.monotonic()):
            pass
        while True:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid != 0:
                break
            if time.monotonic() > deadline:
                raise AssertionError("the program did not end")
            time.sleep(0.05)
        RUNNING.remove(self.pid)
        lflag = termios.tcgetattr(self.fd)[3]
        restored = lflag & termios.ECHO and lflag & termios.ICANON
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status), restored


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def boot_loader(sim, build_dir, env):
    """An erased flash waits in the boot loader, whose line the status names; lpc21isp writes the
    image there, r runs it, R goes back into the boot loader over valid code (lpc21isp finds the
    part again: it syncs once per power-up), r runs the image again."""
    binary = os.path.join(build_dir, "colorimeter.bin")
    lpc21isp = shutil.which("lpc21isp")
    if not os.path.exists(binary) or lpc21isp is None:
        print(f"skipped: needs {binary} (the lpc1768 build) and lpc21isp (scripts/common.sh installs it)")
        return 77

    def isp(*args):
        r = subprocess.run([lpc21isp, *args, tty, "115200", "12000"], capture_output=True, text=True, timeout=LIMIT)
        check(r.returncode == 0, f"lpc21isp {' '.join(args)}: exit status {r.returncode}\n{r.stdout}{r.stderr}")
        return r.stdout

    loader = re.compile(r"serial boot loader on (/dev/pts/\d+) \(r: power-cycle\)")
    with tempfile.TemporaryDirectory() as folder:
        s = Sim(sim, env, ["--flash", os.path.join(folder, "flash.bin"), "--uart0", "pty"])
        mark = s.wait_for("(r: power-cycle)")
        tty = loader.findall(s.text_since(0))[-1]
        check("Download Finished and Verified correct" in isp("-bin", "-verify", "-donotstart", binary),
              "lpc21isp did not verify the image it wrote")
        s.send(b"r")
        mark = s.wait_for("REG_CTL= 000019", mark)
        s.send(b"R")
        mark = s.wait_for("(r: power-cycle)", mark)
        check("Read part ID: LPC1768" in isp("-detectonly"), "lpc21isp did not find the LPC1768 after R")
        s.send(b"r")
        mark = s.wait_for("REG_CTL= 000019", mark)
        s.send(b"q")
        code, restored = s.finish()
    check(code == 3, f"exit status {code} after the boot loader's entries")
    check(restored, "echo and line editing not restored")
    print("terminal front-end: an erased flash in the boot loader, lpc21isp's image run by r, R back into the "
          "boot loader as expected")
    return 0


def main():
    env = {k: v for k, v in os.environ.items() if k != "COLORTERM"}
    env["TERM"] = "xterm-256color"
    if sys.argv[1] == "--boot-loader":
        return boot_loader(sys.argv[3], sys.argv[2], env)
    sim = sys.argv[1]

    # Without COLORTERM: the 256-colour palette.
    s = Sim(sim, env)
    mark = s.wait_for("REG_GAIN=000032")  # the initialisation screen
    s.wait_for("REG_CTL= 000019", mark)
    check(b"\x1b[38;5;" in s.raw and b"\x1b[38;2;" not in s.raw, "expected 256-colour escapes only")
    check(b"\x1b[38;5;196m" in s.raw, "the start test's red reading not drawn in red")
    # The digits press the buttons: measure the white tile, store it as record 0 (its read-back in
    # red), identify it: record 0, whose LED lights.
    for key, text in ((b"5", "y =      0.37"), (b"0", "Num Color = 0000"), (b"1", "Find OK")):
        mark = len(s.raw)
        s.send(key)
        s.wait_for(text, mark)
        if key == b"0":
            check(b"\x1b[38;5;196m" in s.raw[mark:], "the store's read-back not drawn in red")
    s.wait_for("LEDs * . . . . . . .", mark)
    s.wait_for("Num = 0000", mark)
    # The catalogue, one key a sample.
    mark = len(s.raw)
    s.send(b"n")
    s.wait_for("sample 2/25 dark-skin", mark)
    # Shift+2 holds button 2: one event, the next record; the same key lets go.
    mark = len(s.raw)
    s.send(b"@")
    mark = s.wait_for("held: 2", mark)
    s.wait_for("Num Color = 0001", mark)
    mark = len(s.raw)
    s.send(b"@")
    s.wait_for("sample 2/25 dark-skin  x 0.400 y 0.350 Y 0.101", mark)
    check("held:" not in s.text_since(mark), "button 2 still shown held")
    # Shift+3 holds button 3, the previous record; space lets go of every held button.
    mark = len(s.raw)
    s.send(b"#")
    mark = s.wait_for("held: 3", mark)
    s.wait_for("Num Color = 0000", mark)
    mark = len(s.raw)
    s.send(b" ")
    s.wait_for("sample 2/25 dark-skin  x 0.400 y 0.350 Y 0.101", mark)
    check("held:" not in s.text_since(mark), "button 3 still shown held after space")
    # Too small a window, then large enough again.
    mark = len(s.raw)
    s.resize(40, 10)
    mark = s.wait_for("Terminal too small (40 x 10): needs 64 x 15", mark)
    s.resize(80, 24)
    s.wait_for("Num Color = 0000", mark)
    # p steps back, round past the first sample; w is the white tile.
    for key, text in ((b"p", "sample 1/25 white"), (b"p", "sample 25/25 black-2"), (b"w", "sample 1/25 white")):
        mark = len(s.raw)
        s.send(key)
        s.wait_for(text, mark)
    # Keys without a meaning (a seventh button, a shifted 6, an arrow key's sequence) do nothing:
    # the next key is served as usual.
    mark = len(s.raw)
    s.send(b"6^\x1b[A")
    s.send(b"n")
    s.wait_for("sample 2/25 dark-skin", mark)
    check("held:" not in s.text_since(mark), "a key without a meaning held a button")
    # SIGTERM ends it and gives the terminal back.
    os.kill(s.pid, signal.SIGTERM)
    code, restored = s.finish()
    check(code == 128 + signal.SIGTERM, f"exit status {code} after SIGTERM")
    check(restored, "echo and line editing not restored after SIGTERM")
    check(s.raw.rstrip(b"\r\n").endswith(b"\x1b[?1049l"), "the alternate screen was not left")

    # With COLORTERM truecolor or 24bit: 24-bit colours; Ctrl-C ends it, and so does q.
    for colorterm, key, status in (("truecolor", b"\x03", 128 + signal.SIGINT), ("24bit", b"q", 0)):
        env["COLORTERM"] = colorterm
        s = Sim(sim, env)
        s.wait_for("VER 3.0")
        check(b"\x1b[38;2;" in s.raw and b"\x1b[38;5;" not in s.raw,
              f"expected 24-bit colour escapes only ({colorterm})")
        s.send(key)
        code, restored = s.finish()
        check(code == status, f"exit status {code} after {key!r}")
        check(restored, f"echo and line editing not restored after {key!r}")
    # R power-cycles into the serial boot loader, which the status line names; r power-cycles
    # again, without button 5: the start-up. The boot ROM's report of the entry is a board
    # problem, as in a scenario: q then ends with exit status 3.
    s = Sim(sim, env)
    mark = s.wait_for("REG_CTL= 000019")
    s.send(b"R")
    mark = s.wait_for("serial boot loader, no UART0 on the host build (--image)", mark)
    s.send(b"r")
    mark = s.wait_for("REG_GAIN=000032", mark)
    s.wait_for("REG_CTL= 000019", mark)
    s.send(b"q")
    code, restored = s.finish()
    check(code == 3 and "board: boot ROM: P2.10 (button 5) held low at reset" in s.text_since(mark),
          f"exit status {code} after R, r and q; the end:\n{s.text_since(mark)[-300:]}")
    check(restored, "echo and line editing not restored after R, r and q")
    print("terminal front-end: keys, holds, samples, screen, LEDs, resize, power keys, colours, q, Ctrl-C and "
          "SIGTERM as expected")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print(f"check_terminal: {e}")
        for pid in RUNNING:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        sys.exit(1)
