#!/usr/bin/env python3
"""Adds sigrok's protocol decodes to a VCD capture of colorimeter-sim, as string lines that
GTKWave shows beside the wires: board.decoded.i2c (S, 39W, A, 08, NA, Sr, P), .i2c_bits (each
sampled bit) and, when the capture has the display's bus, .spi (each byte on MOSI).

    vcd_decode.py IN.vcd OUT.vcd

Prints each decoded I2C transaction as "FIRST_TICK LAST_TICK S 39W A ... P" (ticks of 10 ns).
"""
import re
import subprocess
import sys

I2C_CLASSES = "start:repeat-start:stop:ack:nack:address-read:address-write:data-read:data-write"
ANNOTATION = re.compile(r"^(\d+)-(\d+) (\S+): (.*)$")


def sigrok(vcd, decoder, classes):
    out = subprocess.run(
        ["sigrok-cli", "-i", vcd, "-P", decoder, "-A", classes, "--protocol-decoder-samplenum"],
        check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = ANNOTATION.match(line)
        if m:
            yield int(m.group(1)), int(m.group(2)), m.group(4)


def short(text):
    """sigrok's I2C annotations in the notation of the simulator's trace."""
    fixed = {"Start": "S", "Start repeat": "Sr", "Stop": "P", "ACK": "A", "NACK": "NA"}
    if text in fixed:
        return fixed[text]
    for prefix, suffix in (("Address write: ", "W"), ("Address read: ", "R")):
        if text.startswith(prefix):
            return text[len(prefix):] + suffix
    return text.split(": ")[-1]


def main(src, dst):
    with open(src) as f:
        text = f.read()
    header, body = text.split("$enddefinitions $end\n", 1)
    first = int(re.search(r"^#(\d+)", body, re.M).group(1))  # sigrok's sample 0
    has_spi = " sck $end" in header

    rows = {"i2c": [], "i2c_bits": [], "spi": []}
    transactions, current = [], None
    for start, end, ann in sigrok(src, "i2c:scl=scl:sda=sda", "i2c=" + I2C_CLASSES):
        if ann in ("Write", "Read"):
            continue
        token = short(ann)
        rows["i2c"].append((first + start, token))
        if token == "S":
            current = [first + start, first + end, token]
            transactions.append(current)
        elif current is not None:
            current[1] = first + end
            current.append(token)
    for start, _, ann in sigrok(src, "i2c:scl=scl:sda=sda", "i2c=bit"):
        rows["i2c_bits"].append((first + start, ann))
    if has_spi:
        for start, _, ann in sigrok(src, "spi:clk=sck:mosi=mosi:cs=cs:cs_polarity=active-low:wordsize=8",
                                    "spi=mosi-data"):
            rows["spi"].append((first + start, ann))

    codes = {name: "~" + chr(ord("a") + i) for i, name in enumerate(rows)}
    definitions = "$scope module board $end\n$scope module decoded $end\n"
    definitions += "".join(f"$var string 1 {codes[n]} {n} $end\n" for n in rows if rows[n])
    definitions += "$upscope $end\n$upscope $end\n"

    changes = {}
    for name, values in rows.items():
        for tick, value in values:
            changes.setdefault(tick, []).append(f"s{value.replace(' ', '_')} {codes[name]}")
    out = []
    pending = sorted(changes.items())
    i = 0
    for line in body.splitlines():
        if line.startswith("#"):
            tick = int(line[1:])
            while i < len(pending) and pending[i][0] < tick:
                out.append(f"#{pending[i][0]}")
                out.extend(pending[i][1])
                i += 1
            out.append(line)
            if i < len(pending) and pending[i][0] == tick:
                out.extend(pending[i][1])
                i += 1
        else:
            out.append(line)
    for tick, values in pending[i:]:
        out.append(f"#{tick}")
        out.extend(values)
    with open(dst, "w") as f:
        f.write(header + definitions + "$enddefinitions $end\n" + "\n".join(out) + "\n")
    for t in transactions:
        print(t[0], t[1], " ".join(t[2:]))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
