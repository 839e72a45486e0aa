#!/usr/bin/env python3
"""The simulator's memory does not grow with use: a scenario of 10,000 record selects peaks
within a few MB of one of 1,000 (every log the board keeps is trimmed to what its readers need).
Prints both peaks.
Usage: memory_bound_test.py SIM"""
import os
import subprocess
import sys
import tempfile

ALLOWED_GROWTH_MB = 8
# Untrimmed, the board kept about 20 KB a select: 180 MB more for the larger run.
SMALL, LARGE = 1000, 10000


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
        for selects in (SMALL, LARGE):
            script = os.path.join(tmp, f"selects-{selects}.scn")
            with open(script, "w") as f:
                # Both scripts have the same number of lines and run as long: the script is parsed
                # whole before it runs, so only what the run keeps may differ.
                f.write('until "REG_CTL= 000019" 10s\n')
                f.write("press 2\nwait 300ms\n" * selects)
                f.write("wait 150ms\nwait 300ms\n" * (LARGE - selects))
            peaks[selects] = peak_mb(sim, script)
    print(f"peak resident memory: {peaks[SMALL]:.1f} MB for {SMALL:,} selects, {peaks[LARGE]:.1f} MB for {LARGE:,}")
    if peaks[LARGE] > peaks[SMALL] + ALLOWED_GROWTH_MB:
        sys.exit(f"memory grows with use: more than {ALLOWED_GROWTH_MB} MB from {SMALL:,} to {LARGE:,} selects")


if __name__ == "__main__":
    main()
