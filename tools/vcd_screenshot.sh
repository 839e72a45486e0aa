#!/usr/bin/env bash
# Makes docs/vcd-block-read.png: a measurement's first block read of the colour sensor, captured
# by colorimeter-sim, decoded by sigrok, shown in GTKWave with tools/board.gtkw on a virtual X
# display. Needs the host build (build/host), sigrok-cli, gtkwave and xvfb.
#
#   tools/vcd_screenshot.sh [OUT.png]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SIM="${SIM:-$ROOT/build/host/colorimeter-sim}"
OUT="$(realpath -m "${1:-$ROOT/docs/vcd-block-read.png}")"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Start-up, then one measurement (button 5) with the I2C and GPIO lines captured.
"$SIM" --script - >/dev/null <<EOF
until "Init Quorvanel Mod:"
until "REG_CTL= 000019" 10s
sample 1224 1030 870 3150
vcd $WORK/board.vcd i2c,gpio
press 5
wait 100ms
vcd off
EOF

# sigrok's decodes as extra lines; the first transaction that reads the channel block (CF).
window="$(python3 "$ROOT/tools/vcd_decode.py" "$WORK/board.vcd" "$WORK/block-read.vcd" | grep -m1 ' 39W A CF A ')"
read -r first last _ <<<"$window"
echo "block read: $window"

cat >"$WORK/shot.tcl" <<EOF
# Its first 650 us (START, address, register, repeated START, address, count); GTKWave takes
# the times in ns, the capture counts 10 ns ticks.
gtkwave::setZoomRangeTimes $(((first - 1000) * 10)) $(((first + 64000) * 10))
gtkwave::/File/Grab_To_File $OUT
gtkwave::/File/Quit
EOF
mkdir -p "$(dirname "$OUT")"
cd "$WORK"  # GTKWave's title shows the file as named
xvfb-run -a -s "-screen 0 1600x700x24" \
  gtkwave -S shot.tcl block-read.vcd "$ROOT/tools/board.gtkw" >gtkwave.log 2>&1 ||
  { cat gtkwave.log; exit 1; }
echo "wrote $OUT"
