#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the simulator and the tests need, when missing.
# Usage: tools/install-deps.sh [--check]   (--check only lists what is missing)
set -euo pipefail

packages=(
  cmake make g++ pkg-config                     # host build
  gcc-arm-none-eabi binutils-arm-none-eabi      # cross toolchain
  libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libunicorn-dev libcapstone-dev libelf-dev     # simulator: CPU, disassembler, ELF loader
  libgtest-dev libgmock-dev libbenchmark-dev    # tests and benchmarks
  gdb-multiarch sigrok-cli                      # debugger and waveform decoder used by tests
  clang-14 libclang-rt-14-dev                   # fuzzers and sanitizers
  libdw-dev lcov valgrind                       # coverage (DWARF line tables, lcov/genhtml), profiles
  libyaml-cpp-dev python3-junitparser           # scenario files, JUnit read-back in tests
  libcivetweb-dev nlohmann-json3-dev chromium   # the board in the browser and its tests
  curl                                          # the HTTP client of the page server's tests
)
# Node and npm drive the page's browser test; a Node installed another way will do.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
if [ "${1:-}" = "--check" ]; then
  printf 'missing: %s\n' "${missing[*]}"
  exit 1
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then sudo="sudo"; else
    echo "error: these Debian packages are missing: ${missing[*]}" >&2
    echo "       run this script as root, or install them with apt-get" >&2
    exit 1
  fi
fi
# apt's and dpkg's pages of progress go to a log, shown whole when something fails.
log="$(mktemp "${TMPDIR:-/tmp}/lumidrift-deps.XXXXXX.log")"
echo "installing ${#missing[@]} Debian packages (a few minutes the first time; log: $log): ${missing[*]}"
if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "error: installing the packages failed (the output above is also in $log)" >&2
  exit 1
fi
echo "installed the Debian packages"
