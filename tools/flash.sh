#!/usr/bin/env bash
# Writes the firmware image to a connected STM32F103RB board (a NUCLEO-F103RB's on-board probe or any ST-LINK
# on the SWD pins), with st-flash (Debian package stlink-tools) or OpenOCD (package openocd).
# Usage: tools/flash.sh [IMAGE.bin]     (default build/firmware/lumidrift.bin, written at 0x08000000)
# Set FLASH_TOOL=st-flash or FLASH_TOOL=openocd to choose; otherwise the first one installed is used.
set -euo pipefail

image="${1:-build/firmware/lumidrift.bin}"
address=0x08000000

fail() {
    echo "flash: $*" >&2
    exit 1
}

[ -f "$image" ] || fail "no image at $image: build it first with 'make firmware'"

tool="${FLASH_TOOL:-}"
if [ -z "$tool" ]; then
    if command -v st-flash >/dev/null 2>&1; then
        tool=st-flash
    elif command -v openocd >/dev/null 2>&1; then
        tool=openocd
    else
        fail "neither st-flash nor openocd is installed: 'sudo apt-get install stlink-tools' (or 'openocd'), then retry"
    fi
fi

case "$tool" in
st-flash)
    command -v st-flash >/dev/null 2>&1 || fail "st-flash not found: 'sudo apt-get install stlink-tools'"
    # st-flash exits non-zero when no probe answers; say what to check instead of only its own message.
    if ! st-flash --reset write "$image" "$address"; then
        fail "st-flash could not write $image: is the board connected by USB and its ST-LINK probe powered? ('st-info --probe' lists probes)"
    fi
    ;;
openocd)
    command -v openocd >/dev/null 2>&1 || fail "openocd not found: 'sudo apt-get install openocd'"
    if ! openocd -f interface/stlink.cfg -c "transport select hla_swd" -f target/stm32f1x.cfg \
        -c "program $image $address verify reset exit"; then
        fail "openocd could not write $image: is the board connected and its ST-LINK probe powered?"
    fi
    ;;
*)
    fail "unknown FLASH_TOOL '$tool': use st-flash or openocd"
    ;;
esac
echo "flash: wrote $image to $address"
