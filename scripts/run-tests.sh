#!/usr/bin/env bash
# Every test, the fast ones first: the unit suite, the LPC1768 image's checks (vector checksum,
# size budgets), the simulator's speed figures, static analysis, fuzzing, the browser panel in
# headless Chromium, and every host test (with the image on the emulated Cortex-M3, the
# power-cut sweeps and the short soak) under AddressSanitizer and UndefinedBehaviorSanitizer.
# Each step is one of CMakePresets.json's test presets; a developer's quick loop is
#   cmake --build --preset host && ctest --preset unit
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}" "${BROWSER_TEST_PACKAGES[@]}"
cd "$ROOT"

echo "== Unit suite"
build host
ctest --preset unit

echo "== LPC1768 image"
build lpc1768
ctest --preset lpc1768

echo "== Simulator speed"
"$ROOT/build/host/sim-benchmark" "$ROOT"/sim/scenarios/*.scn
"$ROOT/build/host/sim-benchmark" --image "$ROOT/build/lpc1768/colorimeter.elf" \
  "$ROOT"/sim/scenarios/{showcase,display,idle}.scn

echo "== Static analysis (clang-tidy, cppcheck)"
"$ROOT/tools/analyse.sh"

echo "== Fuzzing (libFuzzer, fixed numbers of runs)"
build fuzz >/dev/null
ctest --preset fuzz

echo "== Browser panel in headless Chromium"
(cd "$ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
COLORIMETER_SIM="$ROOT/build/host/colorimeter-sim" PANEL_TEST_OUT="$ROOT/build/browser-test" \
  node --test "$ROOT/tests/browser/panel.test.mjs"

echo "== Host tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
build host-asan
ctest --preset host-asan
