#!/usr/bin/env bash
# Every test, in stages: the LPC1768 image's checks (vector checksum, size budgets, static
# bounds), static analysis, the optimised host build with the figures a sanitizer would distort
# (memory bound, the simulator's speed), fuzzing, the browser panel in headless Chromium, and
# every other host test (with the image on the emulated Cortex-M3, the power-cut sweeps and the
# short soak) under AddressSanitizer and UndefinedBehaviorSanitizer. Every host test runs in one
# stage (tests.every_host_test_in_a_stage checks it).
#
# The builds and the static analysis run at once, then the speed figures alone, then the test
# runs that do not measure time at once; each stage's output is kept in build/stages/ and shown
# when it ends, with its time. Each step is one of CMakePresets.json's test presets; a
# developer's quick loop is
#   cmake --build --preset host && ctest --preset unit
#
# --list-stages runs nothing: it goes through the stages as a run would and prints, for each
# stage that is started and waited for, "stage NAME" and its function's commands.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
list_stages=no
[ "${1:-}" != --list-stages ] || list_stages=yes
[ "$list_stages" = yes ] || ensure_packages "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}" "${BROWSER_TEST_PACKAGES[@]}"
cd "$ROOT"
STAGES="$ROOT/build/stages"
mkdir -p "$STAGES"

image() {
  cmake --build --preset lpc1768 -j "$JOBS"
  ctest --preset lpc1768
}

analysis() {
  ANALYSE_CONFIGURED=1 "$ROOT/tools/analyse.sh"
}

# The optimised build only for what runs on it: the simulator (memory bound, browser panel) and
# the benchmark. Every test program is built, and run, by the sanitizer build.
host_build() {
  cmake --build --preset host -j "$JOBS" --target colorimeter-sim sim-benchmark
}

sanitizer_build() {
  cmake --build --preset host-asan -j "$JOBS"
}

fuzz_build() {
  cmake --build --preset fuzz -j "$JOBS"
}

speed_and_memory() {
  ctest --preset host-plain
  "$ROOT/build/host/sim-benchmark" "$ROOT"/sim/scenarios/*.scn
  "$ROOT/build/host/sim-benchmark" --image "$ROOT/build/lpc1768/colorimeter.elf" \
    "$ROOT"/sim/scenarios/{showcase,display,idle}.scn
}

fuzzing() {
  ctest --preset fuzz
}

browser_panel() {
  (cd "$ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
  # The JavaScript formatted (Prettier, .prettierrc.json) and clean for ESLint (its recommended rules).
  local js=("$ROOT"/sim/frontends/web/page/*.js "$ROOT"/tests/browser/*.mjs)
  "$ROOT/tests/browser/node_modules/.bin/prettier" --check "${js[@]}"
  (cd "$ROOT" && tests/browser/node_modules/.bin/eslint --config tests/browser/eslint.config.mjs sim/frontends/web/page tests/browser)
  COLORIMETER_SIM="$ROOT/build/host/colorimeter-sim" PANEL_TEST_OUT="$ROOT/build/browser-test" \
    node --test "$ROOT/tests/browser/panel.test.mjs"
}

sanitized_tests() {
  ctest --preset host-asan
}

# start NAME FUNCTION: runs a stage in the background, its output into build/stages/NAME.log.
declare -A pids titles listed
start() {
  titles[$1]="$3"
  if [ "$list_stages" = yes ]; then listed[$1]=$2 && return; fi
  (
    set +e
    begin=$SECONDS
    (set -e; "$2") >"$STAGES/$1.log" 2>&1
    status=$?
    echo "$((SECONDS - begin))" >"$STAGES/$1.time"
    exit "$status"
  ) &
  pids[$1]=$!
}

# finish NAME [quiet]: waits for a stage, shows its output (on failure always) and its time.
failed=()
finish() {
  if [ "$list_stages" = yes ]; then
    if [ -n "${listed[$1]:-}" ]; then echo "stage $1" && declare -f "${listed[$1]}"; fi
    return
  fi
  local status=0
  wait "${pids[$1]}" || status=$?
  if [ "$status" -ne 0 ] || [ "${2:-}" != quiet ]; then
    echo "== ${titles[$1]}"
    cat "$STAGES/$1.log"
  fi
  if [ "$status" -ne 0 ]; then
    failed+=("${titles[$1]}")
    echo "== ${titles[$1]}: FAILED after $(cat "$STAGES/$1.time") s"
  else
    echo "== ${titles[$1]}: $(cat "$STAGES/$1.time") s (output: build/stages/$1.log)"
  fi
}

stop_if_failed() {
  if [ ${#failed[@]} -ne 0 ]; then
    printf 'Failed: %s\n' "${failed[@]}"
    exit 1
  fi
}

begin=$SECONDS
for preset in lpc1768 host host-asan fuzz; do
  [ "$list_stages" = yes ] || cmake --preset "$preset" -S "$ROOT" >"$STAGES/configure-$preset.log" 2>&1 &
done
wait
echo "== Configured the four builds: $((SECONDS - begin)) s"

start image image "LPC1768 image: build and checks"
start analysis analysis "Static analysis (clang-tidy, cppcheck)"
start host host_build "Host build, optimised (the simulator and its benchmark)"
start asan sanitizer_build "Host build with AddressSanitizer and UndefinedBehaviorSanitizer"
start fuzz fuzz_build "Fuzzing build (libFuzzer)"
finish image
finish host quiet
finish asan quiet
finish fuzz quiet
finish analysis
stop_if_failed

start speed speed_and_memory "Simulator speed and the memory bound (optimised build, alone)"
finish speed
stop_if_failed

start fuzzing fuzzing "Fuzzing (libFuzzer, fixed numbers of runs)"
start browser browser_panel "Browser panel in headless Chromium (and the JavaScript's format and lint)"
start tests sanitized_tests "Host tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
finish fuzzing
finish browser
finish tests
stop_if_failed
echo "== All stages: $((SECONDS - begin)) s"
