#!/usr/bin/env python3
"""colorimeter-sim's handling of its command line and of the files and the script it is given:
each case's exit status and message, and a user's file left byte for byte as it was.
Usage: sim_inputs_test.py SIM"""
import os
import subprocess
import sys
import tempfile


def main():
    sim = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        short = os.path.join(tmp, "notes.txt")  # a user's file that is not an EEPROM image
        with open(short, "wb") as f:
            f.write(b"my notes, not an EEPROM image\n")
        image = os.path.join(tmp, "new.eeprom")
        # (name, arguments, standard input, exit status, text the message must contain)
        cases = [
            ("eeprom_directory", ["--eeprom", tmp, "--script", "-"], "", 2, "is a directory"),
            ("eeprom_device", ["--eeprom", "/dev/null", "--script", "-"], "", 2, "is not a regular file"),
            ("eeprom_wrong_size", ["--eeprom", short, "--script", "-"], "", 2,
             "not an EEPROM image of 8192 bytes; left as it is"),
            ("eeprom_not_creatable", ["--eeprom", os.path.join(tmp, "no", "such.eeprom"), "--script", "-"], "",
             2, "cannot create"),
            ("script_directory", ["--script", tmp], "", 2, "is a directory"),
            ("script_missing", ["--script", os.path.join(tmp, "none.scn")], "", 2, "cannot read script"),
            ("duration_too_long", ["--script", "-"], "wait 1e300s\n", 2, "at most 3600s"),
            ("reset_at_once", ["--script", "-"], 'reset\nuntil "Quorvanel  VER 3.0" 2s\n', 0, ""),
            ("new_image_created", ["--eeprom", image, "--script", "-"], "wait 1ms\n", 0, ""),
            ("missing_argument", ["--eeprom"], "", 2, "--eeprom: 1 required FILE missing"),
            ("repeated_option", ["--script", "-", "--script", "-"], "", 2, "--script: At Most 1"),
        ]
        if os.geteuid() != 0:  # root reads and writes whatever the permissions say
            locked = os.path.join(tmp, "locked.eeprom")
            with open(locked, "wb") as f:
                f.write(b"\xff" * 8192)
            os.chmod(locked, 0o444)
            cases.append(("eeprom_read_only", ["--eeprom", locked, "--script", "-"], "", 2, "cannot write"))
        before = open(short, "rb").read()
        for name, args, stdin, status, message in cases:
            run = subprocess.run([sim] + args, input=stdin, capture_output=True, text=True, timeout=120)
            if run.returncode != status or message not in run.stderr:
                print(f"{name}: exit {run.returncode} (expected {status}), stderr: {run.stderr!r}")
                failures += 1
        if open(short, "rb").read() != before:
            print("the user's file was changed")
            failures += 1
        if os.path.getsize(image) != 8192:
            print("the new image does not hold 8192 bytes")
            failures += 1
    print(f"{len(cases)} cases, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
