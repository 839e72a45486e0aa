#!/bin/sh
# Makes docs/chart.svg, the chromaticity chart of docs/panel.md, with the project's own tools:
# docs/chart.scn stores the records and logs the measurements, colorimeter-records plots them.
# From the repository's top folder, after the host build:
#   sh docs/chart.sh [BUILD_DIR [OUTPUT]]      (default build/host and docs/chart.svg)
set -eu
build=${1:-build/host}
out=${2:-docs/chart.svg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/colorimeter-sim" --script docs/chart.scn --eeprom "$work/eeprom.bin" --log "$work/log.csv" >/dev/null
"$build/colorimeter-records" plot "$work/eeprom.bin" --log "$work/log.csv" --zoom --svg "$out"
"$build/colorimeter-records" check "$work/eeprom.bin" || test $? -eq 1
