#!/usr/bin/env bash
# make coverage: runs the firmware image on the simulated board along the paths the whole-image
# tests take (plain run, knob sweep, button presses, every fault) and every scenario file, each
# with --coverage; merges the tracefiles with lcov and renders build/coverage/index.html (C library
# lines whose sources are not installed are counted, not shown).
# Usage: tools/coverage.sh [BUILD_DIR]   (default build)
set -euo pipefail

build=${1:-build}
sim=$build/host/lumidrift-sim
elf=$build/firmware/lumidrift.elf
out=$build/coverage
src=$(pwd)
for f in "$sim" "$elf"; do
  [ -e "$f" ] || { echo "coverage: $f is missing; run make all first" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$out/runs"

run() {  # NAME ARGS...: one run of the image with coverage
  local name=$1
  shift
  "$sim" "$@" --coverage "$out/runs/$name.info" "$elf" > "$out/runs/$name.log" 2>&1 || {
    local rc=$?
    # Exit 4 is a lockup, which a fault path may end in; anything else is a failure of the run.
    [ "$rc" -eq 4 ] || { echo "coverage: run '$name' failed ($rc), see $out/runs/$name.log" >&2; exit 1; }
  }
}

run plain --run-for 200ms
run sweep --plot "$out/runs/sweep.svg"
run button --run-for 300ms --button 20ms-60ms,100ms/3,200ms-210ms
for fault in pll-never-locks adc-never-ends adc-never-powers-up; do
  run "fault-$fault" --run-for 200ms --fault "$fault"
done
# Scenario files, when this build of the simulator reads them.
if "$sim" --help | grep -q -- '--scenario '; then
  for s in tests/scenarios/*.y*ml scenarios/*.y*ml; do
    [ -e "$s" ] || continue
    run "scenario-$(basename "${s%.*}")" --scenario "$s"
  done
fi

args=()
for info in "$out"/runs/*.info; do args+=(-a "$info"); done
lcov --quiet --rc lcov_branch_coverage=1 "${args[@]}" -o "$out/lumidrift.info"
genhtml --quiet --ignore-errors source --branch-coverage --demangle-cpp --prefix "$src" -o "$out" "$out/lumidrift.info"
lcov --rc lcov_branch_coverage=1 --summary "$out/lumidrift.info"
echo "coverage: $out/index.html"
