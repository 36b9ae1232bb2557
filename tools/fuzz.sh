#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (ASan + UBSan) and runs each one for a bounded time,
# starting from its seed corpus in fuzz/corpus/<name>/. New inputs go to the build directory, not
# the repository; a crash leaves its input in <build>/artifacts/<name>/ and fails the script.
#
# Usage: tools/fuzz.sh [SECONDS_PER_TARGET] [NAME...]     (default 60 s, every target)
#   FUZZ_BUILD=DIR  build directory (default build/fuzz)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build/fuzz}"
seconds="${1:-60}"
shift || true

if ! command -v clang++-14 >/dev/null; then
  echo "error: clang++-14 not found; run tools/install-deps.sh" >&2
  exit 2
fi
case "$seconds" in
  ''|*[!0-9]*) echo "error: SECONDS_PER_TARGET must be a whole number, got '$seconds'" >&2; exit 2 ;;
esac

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DLUMIDRIFT_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j 2

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
fi

failed=()
for name in "${names[@]}"; do
  exe="$build/fuzz/fuzz_$name"
  if [ ! -x "$exe" ]; then
    echo "skip $name: no fuzz target built (its library is not part of this build yet)"
    continue
  fi
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  echo "== fuzz_$name for ${seconds}s"
  if ! "$exe" "$work" "$root/fuzz/corpus/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$artifacts" -print_final_stats=1 2>"$build/fuzz_$name.log"; then
    failed+=("$name")
    echo "fuzz_$name FAILED; see $build/fuzz_$name.log and the input in $artifacts" >&2
  fi
  grep -E "^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE" "$build/fuzz_$name.log" || true
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
