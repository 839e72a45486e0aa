#!/usr/bin/env python3
"""The GDB server of the emulated board (colorimeter-sim --image ELF --gdb 0), driven by Debian's
gdb-multiarch in batch mode and, for the packets gdb never sends, by a small protocol client.
Usage: gdb_test.py SIM BUILD_DIR SOURCE_DIR [TEST...]   (BUILD_DIR: the lpc1768 preset's)
Exits 77 (skipped) when gdb-multiarch or the image is missing."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SIM = ELF = BIN = SOURCE = ""
GDB = shutil.which("gdb-multiarch")


class Simulator:
    """colorimeter-sim running SCENARIO on the image with a GDB server on a free port; with
    `flash`, on that flash file instead of the image; with `front`, that front-end's options
    instead of the scenario."""

    def __init__(self, scenario_text, gdb=True, flash=None, front=None):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "run.scn")
        with open(path, "w") as f:
            f.write(scenario_text or "")
        self.err_path = os.path.join(self.dir.name, "stderr")
        self.err = open(self.err_path, "w")
        args = [SIM] + (["--flash", flash] if flash else ["--image", ELF]) + (front or ["--script", path])
        args += ["--gdb", "0"] if gdb else []
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     env=dict(os.environ, XDG_RUNTIME_DIR=self.dir.name))
        self.port = self._port() if gdb else None

    def _port(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(self.err_path) as f:
                m = re.search(r"GDB server on 127\.0\.0\.1:(\d+)", f.read())
            if m:
                return int(m.group(1))
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.proc.kill()
        raise AssertionError("colorimeter-sim did not announce its GDB server")

    def finish(self, timeout=600):
        if not hasattr(self, "result"):
            out, _ = self.proc.communicate(timeout=timeout)
            self.err.close()
            with open(self.err_path) as f:
                err = f.read()
            self.dir.cleanup()
            self.result = (self.proc.returncode, out, err)
        return self.result


def gdb(port, *commands, target="remote"):
    args = [GDB, "-nx", "-batch", "-x", os.path.join(SOURCE, "tools/board.gdb"), ELF,
            "-ex", f"target {target} :{port}"]
    for c in commands:
        args += ["-ex", c]
    # From the repository's root, where the ELF's relative source paths lead.
    run = subprocess.run(args, capture_output=True, text=True, timeout=600, cwd=SOURCE)
    return run.stdout + run.stderr


def scenario(name):
    with open(os.path.join(SOURCE, name)) as f:
        return f.read()


class Session(unittest.TestCase):
    def test_breakpoint_during_a_measurement_then_detach(self):
        # The board's recipe (extended-remote, reset, load), then: the showcase presses button 5
        # (measure), the measurement routine stops there with its source line, the backtrace
        # reaches main, a step moves on, the averages it leaves are the sensor model's counts
        # (`sample 1224 1030 870 3150`: G R B C), and after the detach the scenario ends exactly
        # as it does without a debugger.
        showcase = scenario("sim/scenarios/showcase.scn")
        plain = Simulator(showcase, gdb=False).finish()
        sim = Simulator(showcase)
        out = gdb(sim.port, "show architecture", "monitor reset halt", "load", "break CONVERSION_Quorvanel_AVERAGE",
                  "continue", "bt",
                  "print Data_valid", "print/x Buf_WR_RD", "x/wx 0xE000E014", "next", "finish",
                  "print Data_Green", "print Data_Red", "print Data_Blue", "print Data_Clear", "continue", "delete",
                  "detach",
                  target="extended-remote")
        rc, stdout, err = sim.finish()
        # The image keeps its build attributes: gdb knows the core's architecture from them.
        self.assertIn('(currently "armv7")', out)
        self.assertRegex(out, r"Loading section \.text, size 0x[0-9a-f]+ lma 0x[0-9a-f]+")
        self.assertRegex(out, r"Transfer rate")  # the load succeeded
        hit = re.search(r"Breakpoint 1, CONVERSION_Quorvanel_AVERAGE \(\) at \S*measure\.cpp:(\d+)", out)
        self.assertIsNotNone(hit, out)
        self.assertRegex(out, r"#1 .* main \(\) at \S*main\.cpp:\d+")
        self.assertRegex(out, r"\$1 = \d+")
        self.assertRegex(out, r"\$2 = \{0x[0-9a-f]+(, 0x[0-9a-f]+){4}\}")  # the sensor's 5-byte buffer
        # SysTick's reload as the firmware set it, read through the board's bus: 100 us at 100 MHz.
        self.assertRegex(out, r"0xe000e014:\s+0x0000270f")
        lines = re.findall(r"^(\d+)\t", out[hit.start():], re.M)  # the source line at each stop
        self.assertGreaterEqual(len(lines), 2, out)
        self.assertEqual(lines[0], hit.group(1))
        self.assertNotEqual(lines[1], lines[0], "next did not move on")
        counts = [re.search(rf"\${n} = (\d+)", out) for n in range(3, 7)]
        self.assertEqual([int(c.group(1)) if c else None for c in counts], [1224, 1030, 870, 3150], out)
        self.assertEqual(out.count("Breakpoint 1, CONVERSION_Quorvanel_AVERAGE"), 2, out)
        self.assertIn("[Inferior 1 (Remote target) detached]", out)
        self.assertEqual(rc, 0, err)
        self.assertEqual(stdout, plain[1], "screens, beeps and EEPROM differ with the debugger attached")

    def test_a_watchpoint_on_the_stack_then_the_run_as_without_a_debugger(self):
        # A word of the stack: the watchpoint reports its change, and the run, continued to its
        # end with idle loops fast-forwarded under the watchpoint, leaves the screens, beeps and
        # EEPROM it leaves without a debugger.
        showcase = scenario("sim/scenarios/showcase.scn")
        plain = Simulator(showcase, gdb=False).finish()
        sim = Simulator(showcase)
        out = gdb(sim.port, "break CONVERSION_Quorvanel_AVERAGE", "continue", "delete",
                  "python gdb.execute('watch *(unsigned *)%d' % (int(gdb.parse_and_eval('$sp')) - 64))",
                  "continue", "p/x $pc", "delete", "continue")
        rc, stdout, err = sim.finish()
        self.assertRegex(out, r"Hardware watchpoint 2: \*\(unsigned \*\)\d+\s+Old value = \d+\s+New value = \d+")
        self.assertRegex(out, r"\$1 = 0x[0-9a-f]{1,5}\n")  # halted in flash
        self.assertEqual(rc, 0, err)
        self.assertEqual(stdout, plain[1], "screens, beeps and EEPROM differ after the watchpoint")

    def test_an_erased_board_waits_in_its_boot_loader_for_gdb_to_load_it(self):
        # No valid code in the flash file: the boot ROM stays in its boot loader, and with a
        # scenario or the panel alike the board waits there for gdb, the core at the loader's
        # idle loop in the boot ROM (which the memory map lets gdb read). gdb loads the image,
        # powers the board up again (the boot ROM now finds valid code) and runs it to main; the
        # flash file then holds the image, and the scenario goes on to the start-up screen.
        with open(BIN, "rb") as f:
            programmed = f.read()
        fronts = [
            ("script", None),
            ("panel", ["--web", "0", "--no-token"]),
        ]
        for name, front in fronts:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                flash = os.path.join(d, "flash.bin")
                sim = Simulator('until "REG_CTL= 000019" 60s\nscreen\n', flash=flash, front=front)
                try:
                    out = gdb(sim.port, "x/i $pc", "p/x $sp", "load", "monitor reset halt", "break main",
                              "continue", "delete", "detach", target="extended-remote")
                finally:
                    if front:
                        sim.proc.kill()
                    rc, stdout, err = sim.finish()
                self.assertRegex(out, r"=> 0x1fff0100:\s+b\.n\s+0x1fff0100", out)
                self.assertIn("$1 = 0x10007fe0", out)  # the boot ROM's stack
                self.assertRegex(out, r"Start address 0x[0-9a-f]+, load size \d+")
                self.assertIn("Breakpoint 1, main () at", out)
                with open(flash, "rb") as f:
                    self.assertEqual(f.read(len(programmed) + 4), programmed + b"\xff" * 4)
                if not front:
                    self.assertEqual(rc, 3, err)  # the board came up without valid code
                    self.assertIn("no valid user code in flash", err)
                    self.assertIn("REG_CTL= 000019", stdout)

    def test_a_second_gdb_is_told_why_it_is_turned_away(self):
        # While one gdb holds the board, a second one shows the server's reason, not a reset
        # connection; the first is served on and detaches.
        sim = Simulator("wait 60s\n")
        attached = os.path.join(sim.dir.name, "attached")
        first = subprocess.Popen([GDB, "-nx", "-batch", ELF, "-ex", f"target remote :{sim.port}",
                                  "-ex", f"shell touch {attached}", "-ex", "shell sleep 2", "-ex", "p/x $sp",
                                  "-ex", "detach"],
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=SOURCE)
        deadline = time.monotonic() + 30
        while not os.path.exists(attached) and time.monotonic() < deadline:
            time.sleep(0.02)
        second = gdb(sim.port, "p $pc")
        out, _ = first.communicate(timeout=60)
        sim.proc.kill()
        _, _, err = sim.finish()
        self.assertIn("Remote failure reply: E.another debugger is attached to this board; detach it first", second)
        self.assertNotIn("reset by peer", second)
        self.assertRegex(out, r"\$1 = 0x1000[0-9a-f]{4}\n")
        self.assertIn("detached", out)
        self.assertIn("a second debugger turned away", err)

    def test_the_next_gdb_attaches_after_a_detach_and_learns_the_exit_status(self):
        # The board runs on after the first gdb detaches; the second one finds it halted where it
        # stands, reads it, and is told the run's exit status (1: the scenario's last wait fails).
        sim = Simulator('wait 120s\nuntil "no such text" 100ms\n')
        first = gdb(sim.port, "break CONVERSION_Quorvanel_AVERAGE", "info breakpoints", "detach")
        self.assertIn("detached", first)
        second = gdb(sim.port, "print/x $xpsr & 0x01000000", "continue")
        rc, _, err = sim.finish()
        self.assertIn("$1 = 0x1000000", second)
        self.assertIn("exited with code 01", second)
        self.assertEqual(rc, 1, err)


class Exceptions(unittest.TestCase):
    def test_step_into_a_handler_and_out_and_a_watchpoint_in_the_i2c_handler(self):
        # A SysTick pended through the bus is taken by the next stepi, which halts on the
        # handler's first instruction; finish returns to the interrupted code. The EEPROM's
        # refused data byte makes the I2C handler set error_i2c, where the watchpoint stops.
        sim = Simulator(scenario("tests/scenarios/eeprom_nack_store.scn"))
        out = gdb(sim.port, "break CONVERSION_Quorvanel_AVERAGE", "continue", "delete", "monitor maskisr off",
                  "set *(unsigned *)0xE000ED04 = 0x04000000", "stepi", "bt", "p/x $xpsr", "x/4xw 0xE000ED00",
                  "x/4xw 0xE000ED28", "finish", "watch error_i2c",
                  "continue", "bt 1", "delete", "detach")
        rc, _, err = sim.finish()
        self.assertRegex(out, r"SysTick_Handler \(\) at \S*IRQ\.cpp:\d+")
        self.assertRegex(out, r"#1  <signal handler called>\n#2  CONVERSION_Quorvanel_AVERAGE")
        # In the handler IPSR holds SysTick's number; the system control block reads as the
        # chip's (CPUID r2p0, ICSR's VECTACTIVE, AIRCR's key) without a board problem.
        self.assertRegex(out, r"\$1 = 0x[0-9a-f]?[0-9a-f]00000f\n")
        self.assertRegex(out, r"0xe000ed00:\s+0x412fc230\s+0x0000.80f\s+0x00000000\s+0xfa050000")
        self.assertRegex(out, r"0xe000ed28:\s+0x00000000\s+0x00000000\s+0x00000000\s+0x00000000")
        # finish: the frame it returned to follows the backtrace and the registers read in the handler.
        self.assertRegex(
            out,
            r"#3  0x[0-9a-f]+ in main \(\) at .*\n(?:[$0].*\n)*"
            r"CONVERSION_Quorvanel_AVERAGE \(\) at \S*measure\.cpp:\d+")
        self.assertRegex(out, r"Hardware watchpoint 2: error_i2c\s+Old value = 0\s+New value = 1")
        self.assertRegex(out, r"#0  .*I2C0_IRQHandler \(\)")
        self.assertEqual(rc, 0, err)

    # Steps a wait for SysTick planted in RAM (`ldr r2, [r1]; cmp r2, r0; beq` back, then `b .`,
    # r1 the address of the handler's counter, r0 its value) with SysTick pended, under each
    # maskisr choice (auto a second time with a breakpoint in the handler), and says where the
    # first step went and where the wait ended.
    STEP_THROUGH_A_WAIT = """
import gdb
def value(expr):
    return int(gdb.parse_and_eval(expr))
for mode in ("auto", "steponly", "on", "off", "auto+break"):
    gdb.execute("monitor maskisr " + mode.split("+")[0], to_string=True)
    at = None
    if mode.endswith("+break"):
        at = int(gdb.execute("break SysTick_Handler", to_string=True).split(" at ")[1].split(":")[0], 16)
    gdb.execute("set {unsigned[2]}0x10007100 = {0x4282680a, 0xe7fed0fc}")
    gdb.execute("set $r1 = (unsigned)&zwuk_tick")
    gdb.execute("set $r0 = zwuk_tick")
    gdb.execute("set $pc = 0x10007100")
    gdb.execute("set *(unsigned *)0xE000ED04 = 0x04000000")
    steps, in_handler, first = 0, False, None
    while steps < 200 and value("$pc") != 0x10007106:
        gdb.execute("stepi", to_string=True)
        steps += 1
        in_handler = in_handler or value("$xpsr") & 0x1ff != 0
        if steps == 1:
            first = "%s%s" % (gdb.selected_frame().name(), " at its breakpoint" if value("$pc") == at else "")
    gdb.execute("delete")
    print("maskisr %s: done %s, a step in a handler %s, SysTick pending %d, first in %s, %d steps"
          % (mode, value("$pc") == 0x10007106, in_handler, value("*(unsigned *)0xE000ED04") >> 26 & 1,
             first, steps))
"""

    def test_stepping_through_a_wait_for_an_interrupt_under_each_maskisr(self):
        # The I2C driver's wait for its interrupts, left with finish (a continue): under auto (the
        # default, as a probe's) the transaction completes; under on, interrupts masked while
        # running too, it never does and the wait runs into its timeout. Then the planted wait:
        # under auto the pending handler runs before the step, so the wait ends within its own
        # few instructions and no step stops in the handler; steponly and on mask it for every
        # step, so the wait never ends; off takes it in a step, which stops in the handler.
        sim = Simulator('until "REG_CTL= 000019" 60s\nsample 1224 1030 870 3150\npress 5\nwait 60s\n')
        with tempfile.NamedTemporaryFile("w", suffix=".py") as script:
            script.write(self.STEP_THROUGH_A_WAIT)
            script.flush()
            out = gdb(sim.port, "tbreak (anonymous namespace)::wait_for", "continue", "finish", "print error_i2c",
                      "monitor maskisr on", "tbreak (anonymous namespace)::wait_for", "continue", "finish",
                      "print error_i2c", f"source {script.name}", "kill")
        sim.finish()
        # mode, the wait ended, a step stopped in the handler, SysTick still pending, the first
        # step's function (None: the planted code); under auto a breakpoint in the handler stops
        # the first step there
        cases = [
            ("auto", True, False, 0, None),
            ("steponly", False, False, 1, None),
            ("on", False, False, 1, None),
            ("off", True, True, 0, "SysTick_Handler"),
            (r"auto\+break", True, True, 0, "SysTick_Handler at its breakpoint"),
        ]
        for mode, done, in_handler, pending, first in cases:
            self.assertRegex(out, rf"maskisr {mode}: done {done}, a step in a handler {in_handler}, "
                                  rf"SysTick pending {pending}, first in {first}, \d+ steps", out)
        self.assertRegex(out, r"maskisr auto: .*, [1-4] steps")
        self.assertEqual(len(re.findall(r"Temporary breakpoint \d\.1, \(anonymous namespace\)::wait_for", out)), 2, out)
        self.assertIn("$1 = 0\n", out)  # auto: the transaction done
        self.assertIn("$2 = 1\n", out)  # on: its timeout

    def test_monitor_reset_is_a_power_cycle(self):
        # Halted after a measurement, `monitor reset` restarts the instrument from its reset
        # vector with RAM cleared (gdb shows it at once: tools/board.gdb reads the registers
        # again); the scenario then sees its start-up screen again, which a measurement would
        # otherwise have replaced.
        sim = Simulator('until "REG_CTL= 000019" 10s\nsample 1224 1030 870 3150\npress 5\nwait 3s\n'
                        'until "REG_CTL= 000019" 10s\nscreen\n')
        out = gdb(sim.port, "break CONVERSION_Quorvanel_AVERAGE", "continue", "delete", "finish",
                  "print Data_valid", "monitor reset", "info symbol $pc",
                  "print Data_valid",
                  "continue")
        rc, stdout, err = sim.finish()
        self.assertRegex(out, r"\$1 = 1\b", out)  # after the measurement
        self.assertIn("Reset_Handler in section .boot", out)
        self.assertRegex(out, r"\$2 = 0\b", out)
        self.assertEqual(rc, 0, err)
        self.assertIn("REG_CTL= 000019", stdout)


class Protocol(unittest.TestCase):
    """Packets at the protocol level, as no well-behaved client sends them."""

    def setUp(self):
        self.sim = Simulator("wait 60s\n")
        self.sock = socket.create_connection(("127.0.0.1", self.sim.port), timeout=30)
        self.buf = b""

    def tearDown(self):
        self.sock.close()
        self.sim.proc.kill()
        self.sim.finish()

    def send(self, payload, checksum=None):
        data = payload.encode("latin-1")
        cs = sum(data) & 0xFF if checksum is None else checksum
        self.sock.sendall(b"$" + data + b"#%02x" % cs)

    def read_byte(self):
        while not self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the server closed the connection")
            self.buf += chunk
        b, self.buf = self.buf[:1], self.buf[1:]
        return b

    def reply(self):
        """The next packet, acknowledged; its checksum is checked."""
        while self.read_byte() != b"$":
            pass
        body = b""
        while (c := self.read_byte()) != b"#":
            body += c
        cs = self.read_byte() + self.read_byte()
        self.assertEqual(int(cs, 16), sum(body) & 0xFF)
        self.sock.sendall(b"+")
        return body.decode("latin-1")

    def ask(self, payload):
        self.send(payload)
        self.assertEqual(self.read_byte(), b"+")
        return self.reply()

    def test_bad_packets_get_errors_and_the_server_goes_on(self):
        self.send("?", checksum=0)  # a bad checksum: NAK, nothing done
        self.assertEqual(self.read_byte(), b"-")
        self.assertEqual(self.ask("?"), "S05")  # halted at reset
        refused = [
            ("qFrobnicate", ""),  # unknown: not supported
            ("m zz,4", "E01"),
            ("m1000", "E01"),
            ("mffffffff,8", "E14"),  # beyond the address space
            ("m60000000,4", "E14"),  # nothing answers there
            ("p99", "E14"),  # no such register
            ("P0=12", "E01"),
            ("G00", "E01"),
            ("M10000000,2:zz11", "E01"),
            ("M10000000,4:1122", "E01"),  # fewer bytes than announced
            ("X10000000,2:}", "E01"),  # an escape with nothing after it
            ("Z0,xyz,2", "E01"),
            ("Z0,100,9", "E01"),
            ("Z2,10000000,0", "E01"),
            ("Z9,0,2", ""),  # no such kind of point
            ("vCont;x", "E01"),
            ("Hq1", "E01"),
            ("qXfer:features:read:other.xml:0,100", "E01"),
            ("m" + "0" * 5000, "E01"),  # longer than the announced PacketSize
        ]
        for packet, expected in refused:
            self.assertEqual(self.ask(packet), expected, packet[:40])
        self.assertEqual(self.ask("?"), "S05")

    def test_registers_memory_and_comparators(self):
        self.assertIn("qXfer:features:read+", self.ask("qSupported:multiprocess+"))
        xml = self.ask("qXfer:features:read:target.xml:0,fff")
        self.assertTrue(xml.startswith("l"), xml[:20])
        self.assertIn('<feature name="org.gnu.gdb.arm.m-profile">', xml)
        regs = self.ask("g")
        self.assertEqual(len(regs), 23 * 8)
        with open(BIN, "rb") as f:
            vectors = f.read(8)
        # Initial SP and reset vector from flash, as the registers hold them at reset.
        self.assertEqual(self.ask("m0,8"), vectors.hex())
        self.assertEqual(regs[13 * 8:14 * 8], vectors[:4].hex())
        self.assertEqual(int.from_bytes(bytes.fromhex(regs[15 * 8:16 * 8]), "little") | 1,
                         int.from_bytes(vectors[4:8], "little"))
        self.assertEqual(self.ask("M10007000,4:11223344"), "OK")
        self.assertEqual(self.ask("X10007004,2:}\x03\x7f"), "OK")  # binary, one byte escaped
        self.assertEqual(self.ask("m10007000,6"), "11223344237f")
        self.assertEqual(self.ask("P0=78563412"), "OK")
        self.assertEqual(self.ask("p0"), "78563412")
        for kind in "234":  # write, read, access: four comparators in all
            self.assertEqual(self.ask(f"Z{kind},1000700{kind},4"), "OK")
        self.assertEqual(self.ask("Z2,10007010,4"), "OK")
        self.assertEqual(self.ask("Z2,10007020,4"), "E0c")  # a fifth: no comparator free
        self.assertEqual(self.ask("z2,10007010,4"), "OK")
        self.assertEqual(self.ask("Z2,10007020,4"), "OK")
        for i in range(6):
            self.assertEqual(self.ask(f"Z1,{0x100 + 2 * i:x},2"), "OK")
        self.assertEqual(self.ask("Z1,200,2"), "E0c")  # the FPB has six
        self.assertEqual(self.ask("Z0,200,2"), "OK")  # emulator-side: no limit

    def test_ctrl_c_halts_a_running_core_and_detach_lets_the_run_end(self):
        self.send("c")
        self.assertEqual(self.read_byte(), b"+")
        time.sleep(0.1)
        self.sock.sendall(b"\x03")
        self.assertEqual(self.reply(), "S02")
        self.assertEqual(self.ask("D"), "OK")
        rc, _, err = self.sim.finish()
        self.assertEqual(rc, 0, err)

    def test_a_fault_stays_halted_with_its_cause_until_reset(self):
        # The PC sent where nothing answers: the continue faults. Its cause goes to gdb's console
        # and the stop reply is SIGSEGV; continuing again leaves the core where it is, with the
        # same cause. A power cycle from the debugger starts the image afresh: the next continue
        # runs until Ctrl-C halts it.
        self.assertEqual(self.ask("Pf=00000030"), "OK")
        for _ in range(2):
            console = self.ask("c")
            self.assertTrue(console.startswith("O"), console)
            self.assertIn("image fault: Invalid memory fetch", bytes.fromhex(console[1:]).decode())
            self.assertEqual(self.reply(), "S0b")
        self.assertEqual(self.ask("pf"), "00000030")  # still at the fault
        # The fault status as the chip records it: an instruction bus error (CFSR IBUSERR),
        # escalated to HardFault (HFSR FORCED) as BusFault is disabled at reset.
        self.assertEqual(self.ask("me000ed28,8"), "00010000" + "00000040")
        self.assertEqual(self.ask("qRcmd," + b"reset".hex()), "OK")
        self.send("c")
        self.assertEqual(self.read_byte(), b"+")
        time.sleep(0.1)
        self.sock.sendall(b"\x03")
        self.assertEqual(self.reply(), "S02")
        self.assertEqual(self.ask("D"), "OK")
        rc, _, err = self.sim.finish()
        self.assertEqual(rc, 0, err)

    def test_faults_reach_a_handler_in_ram(self):
        # A handler planted in RAM (`adds r5, #1; b .` at 0x10007200, for every fault through a
        # vector table at 0x10007800, BusFault and UsageFault enabled) and code at 0x10007100:
        # an access through r1 (or a divide by it), `adds r2, #1`, `b .`. A load from a hole in a
        # peripheral window (UART0, which the board lacks) or from unmapped memory is precise:
        # the handler sees BFAR and the load stacked, the rest of the block undone. A store there
        # is imprecise: no BFAR, the core went on to the next block. CCR's traps work on code in
        # RAM too, and an unaligned LDM faults without them. A load followed by a store in its
        # block cannot be undone: the run stops there.
        ldr, ldr_str, sdiv = "08680132fee7", "08681060fee7", "93fbf1f00132fee7"
        cases = [  # code, r1, CCR, exception, stacked PC, CFSR, BFAR, r2 counted
            (ldr, 0x4000C000, 0x200, 5, 0x10007100, 0x8200, 0x4000C000, 0),
            (ldr, 0x30000000, 0x200, 5, 0x10007100, 0x8200, 0x30000000, 0),
            ("08600132fee7", 0x4000C000, 0x200, 5, 0x10007104, 0x0400, None, 1),  # str r0, [r1]
            (sdiv, 0, 0x210, 6, 0x10007100, 0x02000000, None, 0),  # DIV_0_TRP
            (ldr, 0x10007001, 0x208, 6, 0x10007100, 0x01000000, None, 0),  # UNALIGN_TRP
            ("02c90132fee7", 0x10007002, 0x200, 6, 0x10007100, 0x01000000, None, 0),  # ldm r1!, {r1}
            (ldr_str, 0x4000C000, 0x200, None, None, 0x8200, 0x4000C000, 0),
        ]

        def word(v):
            return v.to_bytes(4, "little").hex()

        for code, r1, ccr, exception, stacked, cfsr, bfar, r2 in cases:
            self.assertEqual(self.ask("qRcmd," + b"reset core".hex()), "OK")
            vectors = "".join(word(0x10007201) for _ in range(16))
            self.assertEqual(self.ask("M10007800,40:" + vectors), "OK")
            self.assertEqual(self.ask("M10007200,4:0135fee7"), "OK")
            self.assertEqual(self.ask(f"M10007100,{len(code) // 2:x}:" + code), "OK")
            self.assertEqual(self.ask("Me000ed08,4:" + word(0x10007800)), "OK")  # VTOR
            self.assertEqual(self.ask("Me000ed24,4:" + word(0x60000)), "OK")  # BusFault, UsageFault
            self.assertEqual(self.ask("Me000ed14,4:" + word(ccr)), "OK")
            for reg, value in (("1", r1), ("2", 0x10007000), ("5", 0), ("f", 0x10007100)):
                self.assertEqual(self.ask(f"P{reg}={word(value)}"), "OK")
            self.send("c")
            self.assertEqual(self.read_byte(), b"+")  # so the Ctrl-C comes in a later read: the core runs first
            if stacked is None:
                console = self.reply()
                self.assertIn("read of unmapped peripheral address 0x4000C000",
                              bytes.fromhex(console[1:]).decode(), code)
                self.assertEqual(self.reply(), "S0b", code)
                self.assertEqual(self.ask("pf"), word(0x10007100), code)
            else:
                self.sock.sendall(b"\x03")
                self.assertEqual(self.reply(), "S02", code)
                self.assertEqual(self.ask("pf"), word(0x10007202), code)  # in the handler
                self.assertEqual(self.ask("p5"), word(1), code)
                self.assertEqual(self.ask("p10")[:2], f"{exception:02x}", code)  # IPSR
                sp = int.from_bytes(bytes.fromhex(self.ask("pd")), "little")
                frame = bytes.fromhex(self.ask(f"m{sp:x},20"))
                self.assertEqual(int.from_bytes(frame[24:28], "little"), stacked, code)
                self.assertEqual(int.from_bytes(frame[8:12], "little"), 0x10007000 + r2, code)  # stacked r2
            self.assertEqual(self.ask("me000ed28,4"), word(cfsr), code)
            if bfar is not None:
                self.assertEqual(self.ask("me000ed38,4"), word(bfar), code)
            if stacked is None:
                self.assertEqual(self.ask("qRcmd," + b"reset".hex()), "OK")

    def test_a_nak_is_answered_with_the_reply_again(self):
        first = self.ask("qC")
        self.sock.sendall(b"-")
        self.assertEqual(self.reply(), first)

    def test_monitor_commands(self):
        # Words however spaced; maskisr as a probe's (auto by default); an unknown command keeps
        # its message.
        cases = [
            ("reset   halt", None),
            (" reset ", None),
            ("maskisr", "maskisr auto\n"),
            ("maskisr   steponly", "maskisr steponly\n"),
            ("maskisr on", "maskisr on\n"),
            ("maskisr off", "maskisr off\n"),
            ("maskisr sometimes", "maskisr: 'sometimes' is none of auto, on, off, steponly\n"),
            ("frobnicate", "unknown monitor command 'frobnicate'; monitor help lists them\n"),
        ]
        for command, output in cases:
            reply = self.ask("qRcmd," + command.encode().hex())
            self.assertEqual(reply if output is None else bytes.fromhex(reply).decode(), output or "OK", command)

    def test_watch_ranges_as_the_dwt_masks_them(self):
        cases = [
            ("10007000", 8, "OK"),
            ("10007001", 3, "OK"),
            ("10000000", 0x8000, "OK"),  # 32 KiB, aligned
            ("10004000", 0x8000, "E01"),  # no aligned 32 KiB block holds it
            ("10000000", 0x10000, "E01"),
            ("10000000", 0, "E01"),
        ]
        for addr, length, expected in cases:
            self.assertEqual(self.ask(f"Z2,{addr},{length:x}"), expected, (addr, length))
            if expected == "OK":
                self.assertEqual(self.ask(f"z2,{addr},{length:x}"), "OK")

    def test_a_watched_access_through_a_pointer_halts_after_its_block(self):
        # Code planted in RAM reaches the word at 0x10007000 through r0 only (no literal pool in
        # flash holds an address near it), then counts in r2 and spins:
        # `ldr r3, [r0]` or `str r1, [r0]`; `adds r2, #1`; `b .` at 0x10007104. The matching
        # kind halts the core at the end of that block, the access and the count done; the other
        # kind lets it spin until Ctrl-C.
        cases = [
            ("01600132fee7", "2", "T05watch:10007000;"),  # str, write watch
            ("03680132fee7", "3", "T05rwatch:10007000;"),  # ldr, read watch
            ("03680132fee7", "4", "T05awatch:10007000;"),  # ldr, access watch
            ("01600132fee7", "3", None),  # str, read watch: no match
        ]
        for code, kind, stop in cases:
            self.assertEqual(self.ask("M10007100,6:" + code), "OK")
            for reg, value in (("0", 0x10007000), ("1", 0x55), ("2", 0), ("3", 0), ("f", 0x10007100)):
                self.assertEqual(self.ask(f"P{reg}={value.to_bytes(4, 'little').hex()}"), "OK")
            self.assertEqual(self.ask("M10007000,4:00000000"), "OK")
            self.assertEqual(self.ask(f"Z{kind},10007000,4"), "OK")
            self.send("c")
            self.assertEqual(self.read_byte(), b"+")  # so the Ctrl-C comes in a later read: the core runs first
            if stop is None:
                self.sock.sendall(b"\x03")
            self.assertEqual(self.reply(), stop or "S02", (code, kind))
            self.assertEqual(self.ask(f"z{kind},10007000,4"), "OK")
            if stop is not None:
                self.assertEqual(self.ask("pf"), (0x10007104).to_bytes(4, "little").hex(), (code, kind))
                self.assertEqual(self.ask("p2"), "01000000", (code, kind))
            self.assertEqual(self.ask("m10007000,4"), "55000000" if code.startswith("01") else "00000000")

    def test_no_ack_mode_memory_map_and_stray_bytes(self):
        self.assertIn("QStartNoAckMode+", self.ask("qSupported"))
        memory_map = self.ask("qXfer:memory-map:read::0,fff")
        self.assertIn('<memory type="flash" start="0x0" length="0x10000">', memory_map)
        self.assertIn('<memory type="ram" start="0x10000000" length="0x8000"/>', memory_map)
        self.assertIn('<memory type="rom" start="0x1fff0000" length="0x2000"/>', memory_map)
        self.assertEqual(self.ask("QStartNoAckMode"), "OK")
        self.sock.sendall(b"x" * (1 << 20))  # a mebibyte of noise, dropped in one step
        self.send("qC")
        self.assertEqual(self.read_byte(), b"$")  # no acknowledgement any more
        self.buf = b"$" + self.buf
        self.assertEqual(self.reply(), "QC1")

    def test_an_interrupt_byte_is_never_lost(self):
        # Ctrl-C while halted (after a packet, before the continue), in the continue's own
        # segment, and while running: each stops the run.
        self.assertEqual(self.ask("Z2,10007000,4"), "OK")
        self.sock.sendall(b"\x03")
        self.assertEqual(self.ask("c"), "S02")
        self.sock.sendall(b"$c#63\x03")
        self.assertEqual(self.read_byte(), b"+")
        self.assertEqual(self.reply(), "S02")
        self.send("c")
        self.assertEqual(self.read_byte(), b"+")
        time.sleep(0.05)
        self.sock.sendall(b"\x03")
        self.assertEqual(self.reply(), "S02")

    def test_one_client_at_a_time_and_the_next_attaches(self):
        # A second client is refused with a message; after a detach, and after a client that
        # vanishes while the core runs, the next one finds the board halted as it stands.
        # The second client's first packet is acknowledged and answered with the refusal, then
        # the connection closes cleanly; one that sends nothing gets it after a while.
        for sends, answer in ((b"+$qSupported:multiprocess+#c6", b"+$E.another debugger is attached"),
                              (b"", b"$E.another debugger is attached")):
            other = socket.create_connection(("127.0.0.1", self.sim.port), timeout=30)
            other.sendall(sends)
            self.assertEqual(self.ask("qC"), "QC1")  # the first is served meanwhile
            refusal = b""
            while (chunk := other.recv(4096)):
                refusal += chunk
            self.assertTrue(refusal.startswith(answer), refusal)  # and closed, not reset
            other.close()
        self.assertEqual(self.ask("M10007000,4:11223344"), "OK")
        self.assertEqual(self.ask("D"), "OK")
        self.sock.close()
        for _ in range(2):  # at once: the next gdb may knock before the server has seen the last go
            self.sock = socket.create_connection(("127.0.0.1", self.sim.port), timeout=30)
            self.buf = b""
            self.assertEqual(self.ask("?"), "S05")
            self.assertEqual(self.ask("m10007000,4"), "11223344")  # the board as it stood
            self.send("c")
            self.assertEqual(self.read_byte(), b"+")
            self.sock.close()  # gone while running

    def test_the_exit_status_reaches_the_debugger(self):
        # The scenario's wait for a text that never shows fails the run with status 1.
        self.sock.close()
        self.sim.proc.kill()
        self.sim.finish()
        self.sim = Simulator('until "no such text" 50ms\n')
        self.sock = socket.create_connection(("127.0.0.1", self.sim.port), timeout=30)
        self.buf = b""
        self.assertEqual(self.ask("c"), "W01")
        rc, _, _ = self.sim.finish()
        self.assertEqual(rc, 1)

    def test_kill_ends_the_run(self):
        self.send("k")
        self.assertEqual(self.read_byte(), b"+")
        rc, _, err = self.sim.finish()
        self.assertEqual(rc, 3, err)
        self.assertIn("the debugger ended the run", err)


class Panel(unittest.TestCase):
    def test_the_panel_says_where_the_debugger_has_the_core(self):
        # The browser panel's state route answers while the core waits for gdb and while gdb
        # holds it at a breakpoint (the loop holds the machine then), saying which; after the
        # detach the core runs and the field is gone.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            web = s.getsockname()[1]
        with tempfile.TemporaryDirectory() as d:
            err_path = os.path.join(d, "stderr")
            with open(err_path, "w") as err:
                proc = subprocess.Popen([SIM, "--image", ELF, "--gdb", "0", "--web", str(web), "--no-token"],
                                        stdout=subprocess.DEVNULL, stderr=err, env=dict(os.environ, XDG_RUNTIME_DIR=d))
            try:
                sim = Simulator.__new__(Simulator)
                sim.err_path, sim.proc = err_path, proc
                port = sim._port()

                def debugger(deadline):
                    end, last = time.monotonic() + deadline, "no answer"
                    while time.monotonic() < end:
                        try:
                            with urllib.request.urlopen(
                                    f"http://127.0.0.1:{web}/api/state?since=0&after=0&wait=0", timeout=2) as r:
                                last = json.load(r).get("debugger")
                        except OSError as e:
                            last = f"no answer: {e}"
                        yield last
                        time.sleep(0.1)

                self.assertIn("waiting", list(debugger(5)), "while the core waits for gdb")
                client = subprocess.Popen(
                    [GDB, "-nx", "-batch", ELF, "-ex", f"target remote :{port}", "-ex", "break main",
                     "-ex", "continue", "-ex", "shell sleep 4", "-ex", "delete", "-ex", "detach"],
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=SOURCE)
                seen = []
                for state in debugger(30):
                    seen.append(state)
                    if state == "halted":
                        break
                self.assertEqual(seen[-1], "halted", seen)
                out, _ = client.communicate(timeout=60)
                self.assertIn("Breakpoint 1, main", out)
                self.assertIn(None, list(debugger(5)), "after the detach the core runs")
            finally:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:  # a core still waiting for gdb does not stop
                    proc.kill()
                    proc.wait()


def main():
    global SIM, ELF, BIN, SOURCE
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    SIM, build, SOURCE = sys.argv[1:4]
    ELF = os.path.join(build, "colorimeter.elf")
    BIN = os.path.join(build, "colorimeter.bin")
    if GDB is None:
        print("skipped: gdb-multiarch is not installed (scripts/common.sh installs it)")
        return 77
    if not os.path.exists(ELF):
        print(f"skipped: no image at {ELF}: build the lpc1768 preset first")
        return 77
    argv = [sys.argv[0]] + sys.argv[4:]
    return 0 if unittest.main(argv=argv, exit=False, verbosity=2).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
