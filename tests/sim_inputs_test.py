#!/usr/bin/env python3
"""colorimeter-sim's refusals, as a user meets them: one table of command lines, files and script
lines, each with its exit status and the text its message must contain. A refusal exits 2 before
anything runs (nothing on standard output), quotes at most about 80 characters of what it refuses
and stops listing problems after 20; a user's file is left byte for byte as it was.
Usage: sim_inputs_test.py SIM"""
import os
import subprocess
import time
import sys
import tempfile

USAGE = 2


def script_rows():
    """(name, script, exit status, message) of scripts read from standard input."""
    long_name = "x" * 900
    return [
        # A bad line is named by its number, comments and blank lines counted.
        ("line_number", "# a comment\n\nwait 1ms  # and another\nbogus\nwait 1ms\n", USAGE,
         "<stdin>:4: unknown command 'bogus'"),
        ("bad_button", "press 6\n", USAGE, "<stdin>:1: button '6' is not 0-5"),
        ("bad_press_duration", "press 1 soon\n", USAGE, "bad duration 'soon': a number with us, ms or s"),
        ("wait_without_duration", "wait\n", USAGE, "usage: wait DURATION"),
        ("duration_too_long", "wait 1e300s\n", USAGE, "at most 3600s"),
        ("unterminated_quote", 'until "open\n', USAGE, "unterminated quoted text"),
        ("until_without_quotes", "until Init\n", USAGE, 'usage: until "TEXT" [DURATION] | until new "TEXT"'),
        ("until_longer_than_a_line", 'until "123456789012345678901"\n', USAGE,
         "has 21 characters; a line of the screen shows 20"),
        ("until_a_whole_line", 'until "12345678901234567890" 1ms\n', 1,
         'screen did not show "12345678901234567890" within 1.0 ms'),
        ("three_counts", "sample 1 2 3\n", USAGE, "usage: sample G R B C | sample NAME"),
        ("count_too_big", "sample 1 2 3 70000\n", USAGE, "count '70000' is not 0-65535"),
        ("unknown_sample", "sample lavender\n", USAGE, "unknown sample 'lavender'; the catalogue has: white dark-skin"),
        ("unproducible_sample", "sample foliage\n", USAGE,
         "the sensor cannot produce sample 'foliage': x 0.337 y 0.422 Y 0.133 needs a red count of -509; "
         "the sensor gives 0-65535"),
        ("too_bright", "sample xyY 0.31 0.316 21\n", USAGE,
         "the sensor cannot produce this colour: x 0.31 y 0.316 Y 21 needs a clear count of 66150"),
        ("zero_y", "sample xyY 0.3 0 1\n", USAGE, "the sensor cannot produce this colour: y must not be 0"),
        ("xyY_word", "sample xyY 0.3 0.3 bright\n", USAGE, "usage: sample xyY X Y LUM"),
        ("saturated_green", "sample srgb #00FF00\n", USAGE,
         "the sensor cannot produce this colour: sRGB #00FF00 (x 0.3 y 0.6 Y 0.7152 needs a red count of -"),
        ("short_srgb", "sample srgb #12345\n", USAGE, "usage: sample srgb #RRGGBB"),
        ("noise_negative", "noise -1\n", USAGE, "noise '-1' is not a number of counts from 0 to 65535"),
        ("noise_beyond_the_range", "noise 1e9\n", USAGE, "noise '1e9' is not a number of counts"),
        ("bus_fault_kind", "fault bus nope\n", USAGE, "usage: fault bus error K | arblost K | stuck | clear"),
        ("bus_fault_without_byte", "fault bus error\n", USAGE, "usage: fault bus error K"),
        ("count_byte_too_big", "fault sensor count 256\n", USAGE, "usage: fault sensor absent | nack-addr"),
        ("no_count_fault_on_eeprom", "fault eeprom count 3\n", USAGE,
         "usage: fault eeprom absent | nack-addr | nack-read | nack-data K | clear"),
        ("data_byte_zero", "fault eeprom nack-data 0\n", USAGE, "usage: fault eeprom"),
        ("unknown_device", "fault lamp absent\n", USAGE, "unknown device 'lamp' (sensor, eeprom or bus)"),
        ("trace_word", "trace maybe\n", USAGE, "usage: trace on|off | trace sensor|eeprom"),
        ("screen_with_words", "screen now\n", USAGE, "usage: screen"),
        ("vcd_without_file", "vcd\n", USAGE, "usage: vcd FILE [GROUPS] | vcd off"),
        ("vcd_groups", "vcd out.vcd usb\n", USAGE, "groups 'usb' are not a comma-separated list of i2c, spi, gpio"),
        ("vcd_groups_trailing_comma", "vcd out.vcd i2c,\n", USAGE, "groups 'i2c,' are not"),
        # Refused when the command runs: nothing has run before it here.
        ("vcd_unwritable", "vcd /nonexistent/out.vcd\n", USAGE, "<stdin>:1: cannot write /nonexistent/out.vcd"),
        ("png_unwritable", "png /nonexistent/lcd.png\n", USAGE, "<stdin>:1: cannot write '/nonexistent/lcd.png'"),
        # Bounds of the text itself.
        ("line_too_long", "#" + "-" * 1000 + "\n", USAGE, "<stdin>:1: a line of 1001 characters; at most 1000"),
        ("control_character", "wait\x001ms\n", USAGE, "<stdin>:1: a control character ('\\x00') in the line"),
        ("long_word_quoted_short", "sample " + long_name + "\n", USAGE, "unknown sample '" + "x" * 80 + "...'"),
        ("twenty_problems_shown", "bogus\n" * 25, USAGE,
         "<stdin>:20: unknown command 'bogus'\n<stdin>: 5 more problems\n"),
        ("script_too_long", "#\n" * (1 << 19) + "\n", USAGE, "<stdin>: longer than 1048576 bytes"),
        # A whole script is checked before anything runs: the screen is never printed.
        ("checked_before_running", "screen\nwait 1ms\nbogus\n", USAGE, "<stdin>:3: unknown command 'bogus'"),
        # Accepted: a UTF-8 byte-order mark at the start.
        ("byte_order_mark", "\ufeffwait 1ms\n", 0, ""),
        ("reset_at_once", 'reset\nuntil "Quorvanel  VER 3.0" 2s\n', 0, ""),
    ]


def main():
    sim = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        short = os.path.join(tmp, "notes.txt")  # a user's file that is not an EEPROM image
        with open(short, "wb") as f:
            f.write(b"my notes, not an EEPROM image\n")
        image = os.path.join(tmp, "new.eeprom")
        big_script = os.path.join(tmp, "big.scn")
        with open(big_script, "wb") as f:
            f.truncate((1 << 20) + 1)
        big_elf = os.path.join(tmp, "big.elf")
        with open(big_elf, "wb") as f:
            f.truncate((16 << 20) + 1)
        whole_run = os.path.join(tmp, "whole.vcd")
        # (name, arguments, standard input, exit status, text the message must contain)
        cases = [
            # The command line.
            ("unknown_option", ["--frobnicate"], "", USAGE, "The following argument was not expected: --frobnicate"),
            ("missing_argument", ["--eeprom"], "", USAGE, "--eeprom: 1 required FILE missing"),
            ("missing_script_argument", ["--script"], "", USAGE, "--script: 1 required FILE|- missing"),
            ("repeated_option", ["--script", "-", "--script", "-"], "", USAGE, "--script: At Most 1"),
            ("repeated_eeprom", ["--eeprom", "a", "--eeprom", "b"], "", USAGE, "--eeprom: At Most 1"),
            ("bind_needs_web", ["--bind", "0.0.0.0"], "", USAGE, "--bind requires --web"),
            ("port_out_of_range", ["--web", "70000"], "", USAGE, "--web: Value 70000 not in range 0 to 65535"),
            ("empty_script", ["--script", ""], "", USAGE, "--script: an empty value is not allowed"),
            ("empty_eeprom", ["--eeprom", "", "--script", "-"], "", USAGE, "--eeprom: an empty value is not allowed"),
            ("empty_image", ["--image", "", "--script", "-"], "", USAGE, "--image: an empty value is not allowed"),
            ("empty_vcd", ["--vcd", "", "--script", "-"], "", USAGE, "--vcd: an empty value is not allowed"),
            ("empty_log", ["--log", "", "--script", "-"], "", USAGE, "--log: an empty value is not allowed"),
            ("empty_vcd_groups", ["--script", "-", "--vcd", whole_run, "--vcd-groups", ""], "", USAGE,
             "--vcd-groups: an empty value is not allowed"),
            ("empty_port", ["--web", ""], "", USAGE, "--web: an empty value is not allowed"),
            ("empty_gdb_port", ["--image", "x.elf", "--gdb", ""], "", USAGE, "--gdb: an empty value is not allowed"),
            ("empty_bind", ["--web", "0", "--bind", ""], "", USAGE, "--bind: an empty value is not allowed"),
            ("vcd_bad_groups", ["--script", "-", "--vcd", whole_run, "--vcd-groups", "usb"], "", USAGE,
             "--vcd-groups: 'usb' is not a list of i2c, spi, gpio"),
            # The files.
            ("script_directory", ["--script", tmp], "", USAGE, "is a directory"),
            ("script_missing", ["--script", os.path.join(tmp, "none.scn")], "", USAGE, "cannot read script"),
            ("script_device", ["--script", "/dev/zero"], "", USAGE, "script '/dev/zero' is not a regular file"),
            ("script_too_big", ["--script", big_script], "", USAGE, "holds 1048577 bytes; scripts of at most 1048576"),
            ("image_device", ["--image", "/dev/zero", "--script", "-"], "", USAGE,
             "image '/dev/zero' is not a regular file"),
            ("image_directory", ["--image", tmp, "--script", "-"], "", USAGE, "is a directory"),
            ("image_missing", ["--image", os.path.join(tmp, "none.elf"), "--script", "-"], "", USAGE,
             "cannot read image"),
            ("image_too_big", ["--image", big_elf, "--script", "-"], "", USAGE,
             "holds 16777217 bytes; images of at most 16777216"),
            ("eeprom_directory", ["--eeprom", tmp, "--script", "-"], "", USAGE, "is a directory"),
            ("eeprom_device", ["--eeprom", "/dev/null", "--script", "-"], "", USAGE, "is not a regular file"),
            ("eeprom_wrong_size", ["--eeprom", short, "--script", "-"], "", USAGE,
             "not an EEPROM image of 8192 bytes; left as it is"),
            ("eeprom_not_creatable", ["--eeprom", os.path.join(tmp, "no", "such.eeprom"), "--script", "-"], "",
             USAGE, "cannot create"),
            ("new_image_created", ["--eeprom", image, "--script", "-"], "wait 1ms\n", 0, ""),
            # A scenario's capture beside the whole run's.
            ("vcd_beside_whole_run", ["--script", "-", "--vcd", whole_run], "wait 1ms\nvcd other.vcd\n", USAGE,
             "<stdin>:2: the whole run is being captured (--vcd)"),
            ("vcd_off_beside_whole_run", ["--script", "-", "--vcd", whole_run], "vcd off\n", USAGE,
             "<stdin>:1: the whole run is being captured (--vcd)"),
        ]
        cases += [(name, ["--script", "-"], text, status, message)
                  for name, text, status, message in script_rows()]
        # Refused by the mode bits, root or not; a file with a second name; a dangling link writes
        # the file it names.
        locked = os.path.join(tmp, "locked.eeprom")
        with open(locked, "wb") as f:
            f.write(b"\xff" * 8192)
        os.chmod(locked, 0o444)
        cases.append(("eeprom_read_only", ["--eeprom", locked, "--script", "-"], "", USAGE,
                      f"--eeprom: cannot write {locked}: it is read-only (mode 0444)"))
        shut = os.path.join(tmp, "shut")
        os.mkdir(shut)
        os.chmod(shut, 0o555)
        cases.append(("eeprom_folder_read_only", ["--eeprom", os.path.join(shut, "new.eeprom"), "--script", "-"],
                      "", USAGE, "its folder is read-only (mode 0555)"))
        linked = os.path.join(tmp, "linked.eeprom")
        with open(linked, "wb") as f:
            f.write(b"\xff" * 8192)
        os.link(linked, os.path.join(tmp, "second-name.eeprom"))
        cases.append(("eeprom_hard_link", ["--eeprom", linked, "--script", "-"], "", USAGE,
                      "it has 2 hard links, which replacing it would leave with the old contents"))
        dangling = os.path.join(tmp, "dangling.eeprom")
        os.symlink("named-by-link.eeprom", dangling)
        cases.append(("eeprom_dangling_link", ["--eeprom", dangling, "--script", "-"], "wait 1ms\n", 0, ""))
        # The log: a regular file or "-"; a FIFO, a device, a folder, a file that is no log or
        # ends in a torn row refused at start.
        fifo = os.path.join(tmp, "log.fifo")
        os.mkfifo(fifo)
        header = subprocess.run([sim, "--script", "-", "--log", "-"], input=b"wait 1ms\n",
                                capture_output=True, timeout=60).stdout.decode().splitlines()[0]
        torn = os.path.join(tmp, "torn.csv")
        with open(torn, "w") as f:
            f.write(header + "\n1.0,1224,1030")
        not_log = os.path.join(tmp, "not-a-log.csv")
        with open(not_log, "w") as f:
            f.write("a,b\n")
        for name, path, message in [
                ("log_fifo", fifo, f"--log: '{fifo}' is not a regular file"),
                ("log_device", "/dev/full", "--log: '/dev/full' is not a regular file"),
                ("log_directory", tmp, f"--log: cannot open '{tmp}' for appending: Is a directory"),
                ("log_torn_row", torn, f"--log: '{torn}' ends in a partial row"),
                ("log_not_a_log", not_log, f"--log: '{not_log}' is not a measurement log")]:
            cases.append((name, ["--script", "-", "--log", path], "wait 1ms\n", USAGE, message))
        cases.append(("log_stdout", ["--script", "-", "--log", "-"], "wait 1ms\n", 0, ""))
        # A temporary file that a killed run left beside its image is gone after the next start.
        stale = os.path.join(tmp, "." + os.path.basename(image) + ".Xq3f9Z")
        with open(stale, "wb") as f:
            f.write(b"\x30" * 100)
        before = open(short, "rb").read()
        for name, args, stdin, status, message in cases:
            run = subprocess.run([sim] + args, input=stdin.encode(), capture_output=True, timeout=120)
            err = run.stderr.decode(errors="replace")
            problems = []
            if run.returncode != status or message not in err:
                problems.append(f"exit {run.returncode} (expected {status})")
            if status == USAGE and run.stdout:
                problems.append(f"printed {run.stdout[:80]!r} before refusing")
            if status == USAGE and len(err) > 2000:
                problems.append(f"a message of {len(err)} characters")
            if problems:
                print(f"{name}: {', '.join(problems)}; stderr: {err[:1000]!r}")
                failures += 1
        if open(short, "rb").read() != before:
            print("the user's file was changed")
            failures += 1
        if os.path.getsize(image) != 8192:
            print("the new image does not hold 8192 bytes")
            failures += 1
        if not os.path.islink(dangling) or os.path.getsize(os.path.join(tmp, "named-by-link.eeprom")) != 8192:
            print("the dangling link was not kept, or the file it names not created")
            failures += 1
        if open(torn).read() != header + "\n1.0,1224,1030":
            print("the log that ends in a torn row was changed")
            failures += 1
        if os.path.exists(stale):
            print("the stale temporary file beside the image is still there")
            failures += 1
        failures += one_simulator_per_image(sim, os.path.join(tmp, "shared.eeprom"))
        failures += full_disk(sim, os.path.join(tmp, "small"))
    print(f"{len(cases)} cases, {failures} failed")
    return 1 if failures else 0


def full_disk(sim, folder):
    """On a 12 KiB tmpfs the image fits, its replacement does not: the store's save fails, and the
    script stops there with status 3 and the reason, nothing after it run."""
    os.mkdir(folder)
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12k", "tmpfs", folder], capture_output=True)
    if mount.returncode != 0:
        print(f"full disk: skipped: cannot mount a small tmpfs here ({mount.stderr.decode().strip()})")
        return 0
    try:
        image = os.path.join(folder, "e.eeprom")
        script = ("until \"REG_CTL= 000019\" 10s\nsample 1224 1030 870 3150\npress 5\nuntil \"y =\" 10s\n"
                  "press 0\nwait 1s\nscreen\n")
        run = subprocess.run([sim, "--eeprom", image, "--script", "-"], input=script.encode(), capture_output=True,
                             timeout=120)
        err = run.stderr.decode(errors="replace")
        want = f"<stdin>:5: board: EEPROM image not saved: cannot write {image}: No space left on device"
        if run.returncode != 3 or want not in err or run.stdout:
            print(f"full disk: exit {run.returncode}, stdout {run.stdout[:200]!r}, stderr {err!r}")
            return 1
        if sorted(os.listdir(folder)) != ["e.eeprom"] or open(image, "rb").read() != b"\xff" * 8192:
            print(f"full disk: the folder holds {os.listdir(folder)}, or the image changed")
            return 1
        # A log that fills its last page exactly, on a disk with no page left: the first row
        # measured cannot be written, and the run stops there.
        os.remove(image)
        log = os.path.join(folder, "log.csv")
        header = subprocess.run([sim, "--script", "-", "--log", "-"], input=b"wait 1ms\n",
                                capture_output=True, timeout=60).stdout.decode().splitlines()[0] + "\n"
        with open(log, "w") as f:
            f.write(header + "\n" * (4096 - len(header)))
        with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 1024)
            except OSError:
                pass
        script = "until \"REG_CTL= 000019\" 10s\npress 5\nuntil \"y =\" 10s\nwait 1s\nscreen\n"
        run = subprocess.run([sim, "--log", log, "--script", "-"], input=script.encode(), capture_output=True,
                             timeout=120)
        err = run.stderr.decode(errors="replace")
        if run.returncode != 3 or "measurement log not written: No space left on device" not in err or run.stdout:
            print(f"full disk, log: exit {run.returncode}, stdout {run.stdout[:200]!r}, stderr {err!r}")
            return 1
        return 0
    finally:
        subprocess.run(["umount", folder])


def one_simulator_per_image(sim, image):
    """A second simulator, and an import, on an image a running simulator holds are refused at
    start with one line naming the file and the holder; once it has ended, the image is free."""
    records = os.path.join(os.path.dirname(sim), "colorimeter-records")
    first = subprocess.Popen([sim, "--eeprom", image, "--script", "-"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    failures = 0
    try:
        first.stdin.write(b"wait 1ms\n")
        first.stdin.flush()
        for _ in range(100):  # until it holds the image
            if os.path.exists(image):
                break
            time.sleep(0.05)
        holder = f"{image} is in use by colorimeter-sim (process {first.pid})"
        second = subprocess.run([sim, "--eeprom", image, "--script", "-"], input=b"", capture_output=True,
                                timeout=60)
        # Without the sanitizer build's own note (a line "==PID==WARNING: ..."), which is not the program's.
        err = "".join(line for line in second.stderr.decode(errors="replace").splitlines(keepends=True)
                      if not line.startswith("=="))
        if second.returncode != USAGE or err.strip().count("\n") != 0 or holder not in err:
            print(f"second simulator: exit {second.returncode}, stderr {err!r}")
            failures += 1
        table = os.path.join(os.path.dirname(image), "table.csv")
        with open(table, "w") as f:
            f.write("record,kind,x,y,c,clear\n")
        imp = subprocess.run([records, "import", table, image], capture_output=True, timeout=60)
        if imp.returncode == 0 or holder not in imp.stderr.decode(errors="replace"):
            print(f"import beside the simulator: exit {imp.returncode}, stderr {imp.stderr!r}")
            failures += 1
    finally:
        first.stdin.close()
        first.wait(timeout=60)
    after = subprocess.run([sim, "--eeprom", image, "--script", "-"], input=b"wait 1ms\n", capture_output=True,
                           timeout=60)
    if after.returncode != 0:
        print(f"after the first ended: exit {after.returncode}, stderr {after.stderr!r}")
        failures += 1
    return failures


if __name__ == "__main__":
    sys.exit(main())
