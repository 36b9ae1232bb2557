#!/usr/bin/env bash
# Runs a build command with its output in a log file instead of on the terminal, so that what
# follows (the demo) is what the user sees. On failure the whole log is shown, errors in full.
# Usage: tools/quiet-build.sh LOG COMMAND...
set -uo pipefail
log="$1"
shift
mkdir -p "$(dirname "$log")"
start=$(date +%s)
echo "building the firmware and the simulator (the first build takes a few minutes; log: $log)"
"$@" >"$log" 2>&1
code=$?
if [ "$code" -eq 0 ]; then
    echo "built in $(($(date +%s) - start)) s"
    exit 0
fi
cat "$log" >&2
echo "the build failed (exit $code); the output above is also in $log" >&2
exit "$code"
