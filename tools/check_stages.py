#!/usr/bin/env python3
"""Every host test runs in a stage of the test command: the test presets that
scripts/run-tests.sh runs (`ctest --preset NAME`) on the host builds together select every test
that the host builds define. Names the tests that no stage runs, and fails.
The stages are the script's own answer to `--list-stages`: only a stage that a run launches
counts, with the commands its function holds (comments are not commands).
Skips (exit 77) while a host build is not configured and built, as on a developer's host-only
build.
Usage: check_stages.py SOURCE_DIR"""
import json
import os
import re
import subprocess
import sys

SKIP = 77


def ctest_names(source_dir, *args):
    """The names of the tests that `ctest ARGS -N` lists (run from the source folder)."""
    out = subprocess.run(["ctest", *args, "-N", "--show-only=json-v1"], cwd=source_dir, check=True,
                         capture_output=True, text=True).stdout
    # A test program that is not built yet lists one placeholder in place of its tests.
    return {t["name"] for t in json.loads(out)["tests"] if not t["name"].endswith("_NOT_BUILT")}


def staged_presets(source_dir):
    """The test presets of the stages that scripts/run-tests.sh runs, in its order; None when its
    listing fails (a run in which every stage passed would fail too)."""
    listing = subprocess.run(["bash", os.path.join(source_dir, "scripts", "run-tests.sh"), "--list-stages"],
                             capture_output=True, text=True)
    if listing.returncode != 0:
        print(f"scripts/run-tests.sh --list-stages failed (exit status {listing.returncode}):")
        print(listing.stdout[-2000:] + listing.stderr[-2000:])
        return None
    presets = []
    for stage in re.split(r"^stage [\w-]+$", listing.stdout, flags=re.MULTILINE)[1:]:
        presets += re.findall(r"\bctest --preset ([\w-]+)", stage)
    return presets


def main():
    source_dir = sys.argv[1]
    with open(os.path.join(source_dir, "CMakePresets.json")) as f:
        presets = json.load(f)
    configure = {p["name"]: p for p in presets["configurePresets"]}
    tests = {p["name"]: p for p in presets["testPresets"]}
    host_builds = [name for name, p in configure.items()
                   if "toolchainFile" not in p and not p.get("cacheVariables", {}).get("FUZZ")]
    for name in host_builds:
        folder = configure[name]["binaryDir"].replace("${sourceDir}", source_dir)
        if not os.path.exists(os.path.join(folder, "CTestTestfile.cmake")):
            print(f"skipped: the {name} build is not configured ({folder})")
            return SKIP

    staged = staged_presets(source_dir)
    if staged is None:
        return 1
    stages = [p for p in staged if tests[p]["configurePreset"] in host_builds]

    defined = set()
    for name in host_builds:
        folder = configure[name]["binaryDir"].replace("${sourceDir}", source_dir)
        defined |= ctest_names(source_dir, "--test-dir", folder)
    run = set()
    for preset in stages:
        run |= ctest_names(source_dir, "--preset", preset)

    left_out = sorted(defined - run)
    print(f"host tests: {len(defined)}; stages {', '.join(stages)} run {len(run & defined)}")
    if left_out:
        print("run by no stage of scripts/run-tests.sh (or a host build is older than the other):")
        for name in left_out:
            print(f"  {name}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
