#!/usr/bin/env bash
# Every test, in stages: the LPC1768 image's checks (vector checksum, size budgets, static
# bounds), static analysis, the optimised host build with the figures a sanitizer would distort
# (memory bound, the simulator's speed), fuzzing, the browser panel in headless Chromium, and
# every other host test (with the image on the emulated Cortex-M3, the power-cut sweeps and the
# short soak) under AddressSanitizer and UndefinedBehaviorSanitizer. Every host test runs in one
# stage (tests.every_host_test_in_a_stage checks it).
#
# Each stage starts as soon as the stages it needs have passed, so the machine's cores stay busy:
# the four builds and the static analysis at once, each build's tests as soon as it is built, the
# static analysis at a lower priority (it gates nothing but the result), and the speed figures
# last, alone on the machine. On a machine of four cores or fewer the builds and the sanitizer
# tests take turns instead, each on every core, and the static analysis takes only the cores they
# leave idle: compilers that share a core by turns take a fifth more CPU time each (their caches
# refilled at every switch), and there is no spare core to pay for it. Each stage's output is kept
# in build/stages/ and shown when it ends, with its time and its CPU time. Each step is one of
# CMakePresets.json's test presets; a developer's quick loop is
#   cmake --build --preset host && ctest --preset unit
#
# --list-stages runs nothing: it goes through the stages as a run whose every stage passes
# would, and prints for each stage it launches "stage NAME" and its function's commands (the
# stages' files in a folder of its own, so a run under way keeps its build/stages).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
list_stages=no
[ "${1:-}" != --list-stages ] || list_stages=yes
[ "$list_stages" = yes ] || ensure_packages "${HOST_PACKAGES[@]}" "${TARGET_PACKAGES[@]}" "${BROWSER_TEST_PACKAGES[@]}"
cd "$ROOT"
STAGES="$ROOT/build/stages"
if [ "$list_stages" = yes ]; then
  STAGES=$(mktemp -d)
  trap 'rm -rf "$STAGES"' EXIT
fi
rm -rf "$STAGES"
mkdir -p "$STAGES"

image_build() {
  cmake --build --preset lpc1768 -j "$JOBS"
}

image_checks() {
  ctest --preset lpc1768
}

# Few cores: the analysis runs only when no other stage's process wants a core (SCHED_IDLE).
small_machine=no
[ "$JOBS" -gt 4 ] || small_machine=yes

analysis() {
  if [ "$small_machine" = yes ]; then
    ANALYSE_CONFIGURED=1 chrt --idle 0 "$ROOT/tools/analyse.sh"
  else
    ANALYSE_CONFIGURED=1 nice -n 10 "$ROOT/tools/analyse.sh"
  fi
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

# The memory bound reads the process's own memory, not the time: it runs beside other stages.
memory_bound() {
  ctest --preset host-plain
}

speed() {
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

# The image's tests read the lpc1768 build's output. At least the preset's eight at once (some
# wait on real time), a test a core on a larger machine; a test a core on a small one, where the
# static analysis takes the time they wait.
sanitized_tests() {
  if [ "$small_machine" = yes ]; then
    ctest --preset host-asan -j "$JOBS"
  else
    ctest --preset host-asan -j "$((JOBS > 8 ? JOBS : 8))"
  fi
}

# stage NAME FUNCTION TITLE [NEEDS...]: declares a stage, run once the stages it needs have passed
# (and, where after[NAME] names stages, once those have ended, whatever their result).
declare -A funcs titles needs after pids status
order=()
stage() {
  order+=("$1")
  funcs[$1]=$2
  titles[$1]=$3
  needs[$1]="${*:4}"
}

# cpu_of FILE: the seconds of CPU (user and system) of the waited-for children in FILE, the
# output of `times` (a builtin, run in the shell whose children it counts: a command
# substitution's shell would count its own).
cpu_of() {
  tail -n 1 "$1" | awk '{ t = 0; for (i = 1; i <= NF; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } print t }'
}

# Runs a stage in the background: its output into build/stages/NAME.log, its wall and CPU
# seconds into NAME.time.
launch() {
  if [ "$list_stages" = yes ]; then
    echo "stage $1" && declare -f "${funcs[$1]}"
    status[$1]=passed
    start_ready
    return
  fi
  (
    set +e
    begin=$SECONDS
    times >"$STAGES/$1.times"
    cpu=$(cpu_of "$STAGES/$1.times")
    (set -e; "${funcs[$1]}") >"$STAGES/$1.log" 2>&1
    result=$?
    times >"$STAGES/$1.times"
    echo "$((SECONDS - begin)) $(awk -v a="$(cpu_of "$STAGES/$1.times")" -v b="$cpu" 'BEGIN { printf "%.0f", a - b }')" \
      >"$STAGES/$1.time.new"
    mv "$STAGES/$1.time.new" "$STAGES/$1.time"
    exit "$result"
  ) &
  pids[$1]=$!
  status[$1]=running
}

# Shows a stage's output (a build's only when it fails) and its times.
report() {
  local name=$1 wall cpu
  read -r wall cpu <"$STAGES/$name.time"
  if [ "${status[$name]}" != passed ] || [[ "${funcs[$name]}" != *_build ]]; then
    echo "== ${titles[$name]}"
    cat "$STAGES/$name.log"
  fi
  if [ "${status[$name]}" = passed ]; then
    echo "== ${titles[$name]}: $wall s, CPU $cpu s (output: build/stages/$name.log)"
  else
    echo "== ${titles[$name]}: FAILED after $wall s"
  fi
}

# Starts every stage whose needs have passed; a stage whose need failed is not run.
start_ready() {
  local name need ready
  for name in "${order[@]}"; do
    [ -z "${status[$name]:-}" ] || continue
    ready=yes
    for need in ${after[$name]:-}; do
      case "${status[$need]:-}" in
        passed | failed | "not run") ;;
        *) ready=no ;;
      esac
    done
    for need in ${needs[$name]}; do
      case "${status[$need]:-}" in
        passed) ;;
        failed | "not run") ready=no; status[$name]="not run"
          echo "== ${titles[$name]}: not run (${titles[$need]} failed)"; break ;;
        *) ready=no ;;
      esac
    done
    if [ "$ready" = yes ]; then launch "$name"; fi
  done
}

# Runs the declared stages to their ends, each shown as it ends.
run_stages() {
  local name result any
  start_ready
  while :; do
    any=no
    for name in "${order[@]}"; do
      if [ "${status[$name]:-}" != running ]; then continue; fi
      any=yes
      if [ -e "$STAGES/$name.time" ]; then
        result=0
        wait "${pids[$name]}" || result=$?
        if [ "$result" -eq 0 ]; then status[$name]=passed; else status[$name]=failed; fi
        report "$name"
        start_ready
      fi
    done
    if [ "$any" = no ]; then break; fi
    sleep 0.5
  done
}

begin=$SECONDS
for preset in lpc1768 host host-asan fuzz; do
  [ "$list_stages" = yes ] || cmake --preset "$preset" -S "$ROOT" >"$STAGES/configure-$preset.log" 2>&1 &
done
configured=0
for job in $(jobs -p); do wait "$job" || configured=1; done
if [ "$configured" -ne 0 ]; then
  cat "$STAGES"/configure-*.log
  echo "== Configuring the builds FAILED"
  exit 1
fi
echo "== Configured the four builds: $((SECONDS - begin)) s"

stage image image_build "LPC1768 image: build"
stage host host_build "Host build, optimised (the simulator and its benchmark)"
stage asan sanitizer_build "Host build with AddressSanitizer and UndefinedBehaviorSanitizer"
stage fuzz fuzz_build "Fuzzing build (libFuzzer)"
stage analysis analysis "Static analysis (clang-tidy, cppcheck)"
stage image_checks image_checks "LPC1768 image: checks" image
stage tests sanitized_tests "Host tests (AddressSanitizer, UndefinedBehaviorSanitizer)" asan image
stage memory memory_bound "The memory bound (optimised build)" host
stage browser browser_panel "Browser panel in headless Chromium (and the JavaScript's format and lint)" host
stage fuzzing fuzzing "Fuzzing (libFuzzer, fixed numbers of runs)" fuzz
if [ "$small_machine" = yes ]; then
  after=([asan]=image [tests]=asan [host]=tests [fuzz]=host)
fi
run_stages

# The speed figures alone on the machine, after every other stage.
failed=()
for name in "${order[@]}"; do
  if [ "${status[$name]:-}" != passed ]; then failed+=("${titles[$name]}"); fi
done
if [ ${#failed[@]} -eq 0 ]; then
  order=()
  stage speed speed "Simulator speed (optimised build, alone)"
  run_stages
  if [ "${status[speed]:-}" != passed ]; then failed+=("${titles[speed]}"); fi
fi
times >"$STAGES/all.times"
echo "== All stages: $((SECONDS - begin)) s, CPU $(printf '%.0f' "$(cpu_of "$STAGES/all.times")") s"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'Failed: %s\n' "${failed[@]}"
  exit 1
fi
