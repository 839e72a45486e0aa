#!/usr/bin/env python3
"""What the debugger costs on the emulated board, measured with gdb-multiarch as an engineer
drives it: the showcase free-running, under a never-hit breakpoint and under a watchpoint, the
first stepi (time and the simulator's memory), and stepi's rate.
Usage: gdb_benchmark.py SIM IMAGE SCENARIO [REPEATS]   (prints figures; the median of REPEATS)"""
import re
import statistics
import subprocess
import sys
import tempfile
import time

GDB = "gdb-multiarch"


def start(sim, image, scenario, gdb=True):
    err = tempfile.NamedTemporaryFile("w+", delete=False)
    args = [sim, "--image", image, "--script", scenario] + (["--gdb", "0"] if gdb else [])
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=err, text=True)
    port = None
    while gdb and port is None:
        with open(err.name) as f:
            m = re.search(r"GDB server on 127\.0\.0\.1:(\d+)", f.read())
        port = int(m.group(1)) if m else None
        if proc.poll() is not None:
            raise SystemExit(f"{sim} ended: " + open(err.name).read())
        time.sleep(0.01)
    return proc, port


def gdb(image, port, commands):
    args = [GDB, "-nx", "-batch", image, "-ex", f"target remote :{port}"]
    for c in commands:
        args += ["-ex", c]
    return subprocess.run(args, capture_output=True, text=True, timeout=900).stdout


def timed_run(sim, image, scenario, setup):
    """Seconds from the continue to the run's end, with `setup` commands first (None: no gdb)."""
    if setup is None:
        t = time.monotonic()
        start(sim, image, scenario, gdb=False)[0].wait()
        return time.monotonic() - t
    proc, port = start(sim, image, scenario)
    out = gdb(image, port, setup + ["python import time; t0 = time.monotonic()", "continue",
                                    "python print('elapsed %.3f' % (time.monotonic() - t0))"])
    proc.wait()
    m = re.search(r"elapsed ([\d.]+)", out)
    if not m:
        raise SystemExit("no timing in gdb's output:\n" + out)
    return float(m.group(1))


def steps(sim, image, scenario, count):
    proc, port = start(sim, image, scenario)
    rss = (f"python print('rss %.1f' % (int(open('/proc/{proc.pid}/status').read()"
           ".split('VmRSS:')[1].split()[0]) / 1024))")
    out = gdb(image, port, ["break CONVERSION_Quorvanel_AVERAGE", "continue", "delete", rss,
                            "python import time; t0 = time.monotonic()", "stepi",
                            "python print('first %.4f' % (time.monotonic() - t0))", rss,
                            "python t0 = time.monotonic()",
                            f"python gdb.execute('stepi {count}', to_string=True)",
                            "python print('many %.4f' % (time.monotonic() - t0))",
                            "watch error_i2c", "python t0 = time.monotonic()", "stepi",
                            "python print('watch %.4f' % (time.monotonic() - t0))", rss, "kill"])
    proc.kill()
    proc.wait()
    first = float(re.search(r"first ([\d.]+)", out).group(1))
    many = float(re.search(r"many ([\d.]+)", out).group(1))
    watch = float(re.search(r"watch ([\d.]+)", out).group(1))
    before, after_first, after = (float(v) for v in re.findall(r"rss ([\d.]+)", out))
    return first, count / many, watch, before, after_first, after


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    sim, image, scenario = sys.argv[1:4]
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 3

    def med(f):
        return statistics.median(f() for _ in range(repeats))
    free = med(lambda: timed_run(sim, image, scenario, None))
    under_gdb = med(lambda: timed_run(sim, image, scenario, []))
    breakpoint = med(lambda: timed_run(sim, image, scenario, ["break Default_Handler"]))
    watch = med(lambda: timed_run(sim, image, scenario, ["watch error_i2c"]))
    print(f"showcase free run        {free:7.2f} s")
    print(f"  under gdb, no points   {under_gdb:7.2f} s  ({under_gdb / free:.2f}x)")
    print(f"  never-hit breakpoint   {breakpoint:7.2f} s  ({breakpoint / free:.2f}x)")
    print(f"  one watchpoint         {watch:7.2f} s  ({watch / free:.2f}x)")
    first, rate, watch_step, before, after_first, after = steps(sim, image, scenario, 500)
    print(f"first stepi              {first * 1000:7.1f} ms")
    print(f"stepi rate               {rate:7.0f} /s")
    print(f"stepi with a watchpoint  {watch_step * 1000:7.1f} ms (the first after setting it)")
    print(f"simulator memory         {before:7.1f} MB at the breakpoint, {after_first:.1f} MB after the "
          f"first stepi, {after:.1f} MB after the steps and the watchpoint")
    return 0


if __name__ == "__main__":
    sys.exit(main())
