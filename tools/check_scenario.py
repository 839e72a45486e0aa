#!/usr/bin/env python3
"""Runs a scenario on colorimeter-sim and compares what it prints with SCENARIO's .expected
file beside it, which every committed scenario has.  Usage: check_scenario.py SIM SCENARIO"""
import difflib
import os
import subprocess
import sys


def main():
    sim, scenario = sys.argv[1], sys.argv[2]
    run = subprocess.run([sim, "--script", scenario], capture_output=True, text=True, timeout=600)
    sys.stderr.write(run.stderr)
    if run.returncode != 0:
        print(f"{scenario}: colorimeter-sim exited {run.returncode}")
        return 1
    expected_path = os.path.splitext(scenario)[0] + ".expected"
    if not os.path.exists(expected_path):
        print(f"{scenario}: no {expected_path} to compare with")
        return 1
    expected = open(expected_path).read()
    if run.stdout != expected:
        sys.stdout.writelines(difflib.unified_diff(expected.splitlines(True), run.stdout.splitlines(True),
                                                   expected_path, "output"))
        return 1
    print(f"{scenario}: output as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
