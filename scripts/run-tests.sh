#!/usr/bin/env bash
# Every test, in stages: the LPC1768 image's checks (vector checksum, size budgets, static
# bounds), the optimised host build with the figures a sanitizer would distort (memory bound,
# the simulator's speed), static analysis, fuzzing, the browser panel in headless Chromium, and
# every other host test (with the image on the emulated Cortex-M3, the power-cut sweeps and the
# short soak) under AddressSanitizer and UndefinedBehaviorSanitizer. Each stage prints its time
# at its end. Every host test runs in one stage (tests.every_host_test_in_a_stage checks it).
# Each step is one of CMakePresets.json's test presets; a developer's quick loop is
#   cmake --build --preset host && ctest --preset unit
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}" "${BROWSER_TEST_PACKAGES[@]}"
cd "$ROOT"

# stage NAME COMMAND...: runs one stage and prints its time.
stage() {
  local name="$1" start=$SECONDS
  shift
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

image() {
  build lpc1768
  ctest --preset lpc1768
}

optimised_host() {
  build host
  ctest --preset host-plain
  "$ROOT/build/host/sim-benchmark" "$ROOT"/sim/scenarios/*.scn
  "$ROOT/build/host/sim-benchmark" --image "$ROOT/build/lpc1768/colorimeter.elf" \
    "$ROOT"/sim/scenarios/{showcase,display,idle}.scn
}

fuzzing() {
  build fuzz >/dev/null
  ctest --preset fuzz
}

browser_panel() {
  (cd "$ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  COLORIMETER_SIM="$ROOT/build/host/colorimeter-sim" PANEL_TEST_OUT="$ROOT/build/browser-test" \
    node --test "$ROOT/tests/browser/panel.test.mjs"
}

sanitized_host() {
  build host-asan
  ctest --preset host-asan
}

start=$SECONDS
stage "LPC1768 image" image
stage "Host build, optimised (memory bound, simulator speed)" optimised_host
stage "Static analysis (clang-tidy, cppcheck)" "$ROOT/tools/analyse.sh"
stage "Fuzzing (libFuzzer, fixed numbers of runs)" fuzzing
stage "Browser panel in headless Chromium" browser_panel
stage "Host tests (AddressSanitizer, UndefinedBehaviorSanitizer)" sanitized_host
echo "== All stages: $((SECONDS - start)) s"
