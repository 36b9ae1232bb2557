#!/usr/bin/env bash
# The firmware on the simulated board with the knob swept end to end, the five LEDs live in the
# terminal, then a summary. `make run` builds everything first and calls this; it builds nothing.
# Usage: tools/demo.sh [lumidrift-sim options]   e.g. tools/demo.sh --knob-fixed 1000
#        (make run RUN_ARGS='--knob-fixed 1000'; see build/host/lumidrift-sim --help, "demo")
# BUILD names the build directory as for make (default build).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
sim="$build/host/lumidrift-sim"
image="$build/firmware/lumidrift.elf"

for f in "$sim" "$image"; do
    if [ ! -e "$f" ]; then
        echo "demo: $f is missing; build it first with 'make' (or run 'make run')" >&2
        exit 2
    fi
done

exec "$sim" --demo "$@" "$image"
