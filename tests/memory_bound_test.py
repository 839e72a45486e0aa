#!/usr/bin/env python3
"""The simulator's memory does not grow with use: a scenario of 20,000 record selects peaks
within a few MB of one of 2,000 (every log the board keeps is trimmed to what its readers need).
Prints both peaks.
Usage: memory_bound_test.py SIM"""
import os
import subprocess
import sys
import tempfile

ALLOWED_GROWTH_MB = 8


def peak_mb(sim, script):
    """The peak resident memory of one run of the scenario, in MB."""
    proc = subprocess.Popen([sim, "--script", script], stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{script}: exit status {os.waitstatus_to_exitcode(status)}")
    return usage.ru_maxrss / 1024  # KB on Linux


def main():
    sim = sys.argv[1]
    peaks = {}
    with tempfile.TemporaryDirectory() as tmp:
        for selects in (2000, 20000):
            script = os.path.join(tmp, f"selects-{selects}.scn")
            with open(script, "w") as f:
                # Both scripts have the same number of lines and run as long: the script is parsed
                # whole before it runs, so only what the run keeps may differ.
                f.write('until "REG_CTL= 000019" 10s\n')
                f.write("press 2\nwait 300ms\n" * selects)
                f.write("wait 150ms\nwait 300ms\n" * (20000 - selects))
            peaks[selects] = peak_mb(sim, script)
    print(f"peak resident memory: {peaks[2000]:.1f} MB for 2,000 selects, {peaks[20000]:.1f} MB for 20,000")
    if peaks[20000] > peaks[2000] + ALLOWED_GROWTH_MB:
        sys.exit(f"memory grows with use: more than {ALLOWED_GROWTH_MB} MB from 2,000 to 20,000 selects")


if __name__ == "__main__":
    main()
