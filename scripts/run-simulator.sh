#!/usr/bin/env bash
# The main job: builds the virtual instrument and runs it. Arguments go to colorimeter-sim
# (for example --script FILE, --eeprom FILE).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${HOST_PACKAGES[@]}"
cd "$ROOT"
build host >/dev/null
exec "$ROOT/build/host/colorimeter-sim" "$@"
