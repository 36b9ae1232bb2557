#!/bin/sh
# Links a small probe with the firmware's linker script and with broken variants of it: the script
# as it is must link without complaint, and each variant must fail with the message of the ASSERT
# that guards what it breaks.
# Usage: linker_script_test.sh <arm-none-eabi-gcc> <linker script> <layout_probe.S>
set -u
cc=$1
script=$2
probe=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# link <name> <script> [extra flags]: links the probe, output in $work/<name>.log
link() {
    name=$1
    ld_script=$2
    shift 2
    "$cc" -mcpu=cortex-m3 -mthumb -nostdlib -T "$ld_script" -o "$work/$name.elf" "$@" "$probe" \
        >"$work/$name.log" 2>&1
}

# variant <name> <sed expression>: the script with one change, which must change it
variant() {
    sed -e "$2" "$script" >"$work/$1.ld"
    if cmp -s "$script" "$work/$1.ld"; then
        echo "FAIL $1: the edit '$2' does not apply to the linker script any more"
        failures=$((failures + 1))
    fi
}

# expect_refused <name> <message> <script> [extra flags]
expect_refused() {
    name=$1
    message=$2
    ld_script=$3
    shift 3
    if link "$name" "$ld_script" "$@"; then
        echo "FAIL $name: linked, expected the message: $message"
        failures=$((failures + 1))
    elif ! grep -qF -- "$message" "$work/$name.log"; then
        echo "FAIL $name: refused without the message: $message"
        cat "$work/$name.log"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

if link intact "$script" && [ ! -s "$work/intact.log" ]; then
    echo "ok   intact"
else
    echo "FAIL intact: the script as it is does not link the probe cleanly"
    cat "$work/intact.log"
    failures=$((failures + 1))
fi

variant table_moved 's/^  \.isr_vector :$/  .isr_vector ORIGIN(FLASH) + 0x100 :/'
expect_refused table_moved "the vector table (.isr_vector) must start at the first byte of flash" \
    "$work/table_moved.ld"

expect_refused table_short "the vector table must be 67 words (268 bytes)" "$script" -Wa,--defsym,VECTOR_WORDS=66

variant stack_misaligned 's/^_estack = ORIGIN(RAM) + LENGTH(RAM);/_estack = ORIGIN(RAM) + LENGTH(RAM) - 4;/'
expect_refused stack_misaligned "_estack must be 8-byte aligned" "$work/stack_misaligned.ld"

variant stack_past_sram 's/^_estack = ORIGIN(RAM) + LENGTH(RAM);/_estack = ORIGIN(RAM) + LENGTH(RAM) + 8;/'
expect_refused stack_past_sram "_estack must be 8-byte aligned and at most one past the end of SRAM" \
    "$work/stack_past_sram.ld"

# The ALIGN(4) that closes .data (the line after the .RamFunc inputs), and the one before _ebss.
variant data_unaligned '/\*(\.RamFunc\*)/{n;d;}'
expect_refused data_unaligned "_sdata, _edata and _sidata must be 4-byte aligned" "$work/data_unaligned.ld"

variant bss_unaligned '/\*(COMMON)/{n;d;}'
expect_refused bss_unaligned "_sbss and _ebss must be 4-byte aligned" "$work/bss_unaligned.ld"

variant ram_full 's/^_Min_Stack_Size = 0x400;/_Min_Stack_Size = 0x5000;/'
expect_refused ram_full "RAM is too small" "$work/ram_full.ld"

[ "$failures" -eq 0 ]
