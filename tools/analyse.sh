#!/usr/bin/env bash
# Static analysis, failing on any finding:
#   clang-tidy with the checks of .clang-tidy over every host translation unit of the firmware,
#   the virtual board, the simulator, the tools and the tests (compile database of the host-asan
#   build), and over the fuzz targets (compile database of the fuzz build);
#   cppcheck over the firmware (with the host chip layer, then the LPC1768's), the virtual board
#   and the simulator.
# Findings are suppressed only in the code, one at a time, each with its reason:
#   // NOLINTNEXTLINE(check): reason          // cppcheck-suppress id ; reason
# cppcheck's useStlAlgorithm (a matter of taste) is not among the checks chosen.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
cd "$ROOT"

# Configuring writes each build's compile_commands.json and its include roots (the test command
# configures every build first and says so with ANALYSE_CONFIGURED=1, as its builds run meanwhile).
if [ -z "${ANALYSE_CONFIGURED:-}" ]; then
  cmake --preset host-asan -S "$ROOT" >/dev/null
  cmake --preset fuzz -S "$ROOT" >/dev/null
fi
mkdir -p build
status=0

# Each source file once, on its own, the costliest first (those with CLI11's, Boost's or
# GoogleTest's headers take several times the others), so that none is left to run alone at the
# end. The host builds compile their sources in unity batches, whose entries in the compile
# database name the batch: each source of a batch is analysed with the batch's command, from a
# database of single sources (build/analysis/<build>/), as a build without batches would list it.
tidy_units() {  # BUILD_FOLDER FILE_REGEX...: each unit's database folder and file, NUL-separated
  python3 - "$@" <<'EOF_PY'
import json, os, re, sys
units = []
for folder, pattern in zip(sys.argv[1::2], sys.argv[2::2]):
    entries = []
    for entry in json.load(open(f"{folder}/compile_commands.json")):
        if re.search(r"/Unity/unity_[0-9]+_cxx\.cxx$", entry["file"]):
            batch = open(entry["file"]).read()
            entries += [dict(entry, file=source, command=entry["command"].replace(entry["file"], source))
                        for source in re.findall(r'^#include "(.+)"$', batch, re.M)]
        else:
            entries.append(entry)
    database = f"build/analysis/{os.path.basename(folder)}"
    os.makedirs(database, exist_ok=True)
    with open(f"{database}/compile_commands.json", "w") as out:
        json.dump(entries, out, indent=2)
    for entry in entries:
        if re.match(pattern, entry["file"]):
            text = open(entry["file"], errors="replace").read()
            cost = sum(weight for header, weight in (("<CLI/", 4), ("<boost/", 2), ("<gtest/", 1), ("<nlohmann/", 1))
                       if "#include " + header in text)
            units.append((-cost, entry["file"], database))
for _, file, folder in sorted(units):
    sys.stdout.write(f"{folder}\0{file}\0")
EOF_PY
}
tidy_status=0
tidy_units build/host-asan "^$ROOT/(firmware|vboard|sim|tools|tests)/" build/fuzz "^$ROOT/fuzz/" |
  xargs -0 -P "$JOBS" -n 2 sh -c 'clang-tidy-14 -p "$0" --quiet --extra-arg=-fno-color-diagnostics "$1"' \
    >build/clang-tidy.log 2>&1 || tidy_status=1
if [ "$tidy_status" -eq 0 ]; then
  echo "clang-tidy: no findings"
else
  grep -E "(warning|error):" build/clang-tidy.log | sort -u || cat build/clang-tidy.log
  echo "clang-tidy: findings (full log: build/clang-tidy.log)"
  status=1
fi

CPPCHECK=(cppcheck --enable=warning,style,performance,portability --suppress=useStlAlgorithm --std=c++20
          --inline-suppr --error-exitcode=1 --quiet -j "$JOBS" -I firmware -I .
          --template='{file}:{line}: {severity} ({id}): {message}')
if "${CPPCHECK[@]}" -I firmware/chip/host -i firmware/chip/target -i firmware/startup/target firmware vboard sim &&
   "${CPPCHECK[@]}" -I firmware/chip/target firmware/chip/target firmware/startup/target; then
  echo "cppcheck: no findings"
else
  echo "cppcheck: findings"
  status=1
fi
exit "$status"
