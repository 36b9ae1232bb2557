#!/usr/bin/env bash
# Runs lumidrift-sim as a user runs it on one group of images and compares every file it writes
# (pass CSV, VCD, --dump-json, --trace, diagnostics, lcov coverage, callgrind profile, stdout,
# stderr, exit code, a scripted GDB session) byte for byte with the outputs recorded under
# tests/recorded/data/GROUP/. Paths are written as <root> (this clone) and <out> (the scratch
# directory), so the recorded files are the same in any clone.
#
# Usage: tests/recorded/outputs.sh GROUP SIM FIRMWARE_ELF CORE_IMAGES TRUTH_IMAGES
#   GROUP: firmware, images or gdb
#   LUMIDRIFT_RERECORD=1  write what this binary produces as the new recording instead of comparing
#                         (after a change of behaviour made on purpose; name it in the commit)
set -euo pipefail

group="$1"
sim="$(realpath "$2")" firmware="$(realpath "$3")"
core_images="$(realpath "$4")" truth_images="$(realpath "$5")"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
data="$here/data/$group"
out="$(mktemp -d "${TMPDIR:-/tmp}/recorded-$group.XXXXXX")"
trap 'rm -rf "$out"' EXIT

# Each case writes its files into $out/<case>/; exit code and console output are kept with them.
run_case() {
  local name="$1"
  shift
  mkdir -p "$out/$name"
  local code=0
  (cd "$out/$name" && "$sim" "$@" >stdout.txt 2>stderr.txt) </dev/null || code=$?
  echo "$code" >"$out/$name/exit_code.txt"
}

case "$group" in
  firmware)
    mkdir -p "$out/knob"
    printf '0ms 0\n120ms 1024\n300ms 4095\n520ms 300\n700ms 2048\n' >"$out/knob/knob.txt"
    run_case run --run-for 900ms --knob ../knob/knob.txt --button 200ms-260ms/3,640ms/2 \
      --passes-csv passes.csv --dump-json state.json --diagnostics diagnostics.jsonl \
      --coverage coverage.info --profile profile.callgrind --profile-folded profile.folded \
      --stack-usage stack.json "$firmware"
    run_case pins --run-for 40ms --knob ../knob/knob.txt --button 10ms-20ms/2 --vcd pins.vcd "$firmware"
    run_case trace --run-for 500us --adc 3000 --trace trace.txt --dump-json state.json "$firmware"
    run_case busy --run-for 60ms --adc 1.65V --no-fast-paths --passes-csv passes.csv --dump-json state.json \
      "$firmware"
    run_case faults --run-for 40ms --fault adc-never-ends --diagnostics diagnostics.jsonl --dump-json state.json \
      "$firmware"
    ;;
  images)
    for elf in "$core_images"/*.elf "$truth_images"/*.elf; do
      name="$(basename "$(dirname "$(dirname "$elf")")")-$(basename "$elf" .elf)"
      run_case "$name" --run-for 30ms --dump-json state.json --diagnostics diagnostics.jsonl "$elf"
      run_case "$name-trace" --run-for 50us --trace trace.txt "$elf"
    done
    ;;
  gdb)
    gdb="$(command -v gdb-multiarch || true)"
    if [ -z "$gdb" ]; then
      echo "gdb-multiarch is not installed; install it (tools/install-deps.sh) to check the GDB session" >&2
      exit 77
    fi
    mkdir -p "$out/session"
    (cd "$out/session" && exec "$sim" --gdb 0 --dump-json state.json "$firmware" >stdout.txt 2>stderr.txt) \
      </dev/null &
    server=$!
    port=""
    for _ in $(seq 1 200); do
      port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out/session/stderr.txt" 2>/dev/null || true)"
      [ -n "$port" ] && break
      sleep 0.05
    done
    if [ -z "$port" ]; then
      kill "$server" 2>/dev/null || true
      echo "the simulator did not print its GDB port" >&2
      exit 1
    fi
    timeout 60 "$gdb" -batch -nx -ex "set pagination off" -ex "target remote 127.0.0.1:$port" \
      -ex "info registers" -ex "break mapValue" -ex "continue" -ex "bt" -ex "info locals" \
      -ex "stepi 20" -ex "info registers" -ex "x/8xw 0x20000000" -ex "delete" -ex "watch uwTick" \
      -ex "continue" -ex "info registers" -ex "delete" -ex "tbreak main" -ex "monitor reset" -ex "continue" -ex "bt" -ex "detach" "$firmware" >"$out/session/gdb.txt" 2>&1 </dev/null || true
    code=0
    timeout 60 tail --pid="$server" -f /dev/null || true
    wait "$server" || code=$?
    echo "$code" >"$out/session/exit_code.txt"
    ;;
  *)
    echo "unknown group '$group'; give firmware, images or gdb" >&2
    exit 2
    ;;
esac

# Path-independent text: the clone and the scratch directory by name.
find "$out" -type f -print0 | while IFS= read -r -d '' f; do
  sed -i -e "s#$out#<out>#g" -e "s#$root#<root>#g" "$f"
  if [ -n "${port:-}" ]; then sed -i -e "s#127\.0\.0\.1:$port\b#127.0.0.1:<port>#g" "$f"; fi
done

if [ "${LUMIDRIFT_RERECORD:-}" = 1 ]; then
  rm -rf "$data"
  mkdir -p "$data"
  cp -r "$out"/. "$data"/
  echo "recorded $group into $data"
  exit 0
fi
if [ ! -d "$data" ]; then
  echo "no recording for $group in $data; record it with LUMIDRIFT_RERECORD=1 $0 $*" >&2
  exit 1
fi
if ! diff -r -q "$data" "$out" >/dev/null; then
  diff -r "$data" "$out" | head -60 >&2 || true
  echo "outputs differ from the recording in $data; if the change is on purpose, re-record with" \
    "LUMIDRIFT_RERECORD=1 ctest -R recorded and name the change in the commit" >&2
  exit 1
fi
echo "$group: $(find "$data" -type f | wc -l) files identical to the recording"
