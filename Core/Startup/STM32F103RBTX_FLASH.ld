/* Memory layout of the lumidrift image on the STM32F103RB: 128 KB flash, 20 KB SRAM.
   The ASSERTs at the end check what the start-up code and the core rely on; each message says
   what to fix. */

ENTRY(Reset_Handler)

_estack = ORIGIN(RAM) + LENGTH(RAM);  /* one past the last byte of SRAM: the initial stack pointer */

_Min_Heap_Size = 0x200;   /* RAM that must stay free above the static data for a heap ... */
_Min_Stack_Size = 0x400;  /* ... and for the stack */

MEMORY
{
  RAM (xrw)   : ORIGIN = 0x20000000, LENGTH = 20K
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 128K
}

SECTIONS
{
  /* The core reads the stack pointer and the reset vector from the first two words of flash
     (shown at address 0 when booting from main flash). */
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  /* The core runs Thumb code only: there is no ARM/Thumb interworking glue to place.
     .eh_frame stays although nothing unwinds: crtbegin's frame_dummy, the runtime's entry in
     .init_array, takes the address of its (empty) .eh_frame, so the section cannot be discarded.
     .init and .fini are crti/crtn's _init and _fini; the runtime's initialiser walk calls _init. */
  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  /* The unwinding tables of the layout. The image is built without exceptions and they stay
     empty; they are kept so that a library object built with unwind tables lands here, in its
     place in the layout, rather than wherever the linker would put an orphan section. */
  .ARM.extab (READONLY) :
  {
    . = ALIGN(4);
    *(.ARM.extab* .gnu.linkonce.armextab.*)
    . = ALIGN(4);
  } >FLASH

  .ARM (READONLY) :
  {
    . = ALIGN(4);
    __exidx_start = .;
    *(.ARM.exidx*)
    __exidx_end = .;
    . = ALIGN(4);
  } >FLASH

  .preinit_array (READONLY) :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
    . = ALIGN(4);
  } >FLASH

  .init_array (READONLY) :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
    . = ALIGN(4);
  } >FLASH

  .fini_array (READONLY) :
  {
    . = ALIGN(4);
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
    . = ALIGN(4);
  } >FLASH

  _sidata = LOADADDR(.data);

  /* .RamFunc: code that must run from RAM is copied there with the initialised data. */
  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    *(.RamFunc)
    *(.RamFunc*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  . = ALIGN(4);
  .bss :
  {
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* Not loaded, not cleared: only proves that heap and stack minima fit above the static data. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    _end = .;
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* What the core and the start-up code rely on. */
ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH),
       "the vector table (.isr_vector) must start at the first byte of flash, where the core reads the stack pointer and the reset vector: keep .isr_vector the first section in FLASH")
ASSERT(SIZEOF(.isr_vector) == 67 * 4,
       "the vector table must be 67 words (268 bytes): stack pointer, 15 core exceptions, 43 device interrupts, 7 reserved words and BootRAM; check g_pfnVectors in startup_stm32f103rbtx.s")
ASSERT(_estack % 8 == 0 && _estack > ORIGIN(RAM) && _estack <= ORIGIN(RAM) + LENGTH(RAM),
       "_estack must be 8-byte aligned and at most one past the end of SRAM: the procedure call standard wants an 8-byte aligned stack at every call from reset on; fix its definition at the top of the linker script")
ASSERT(_sdata % 4 == 0 && _edata % 4 == 0 && _sidata % 4 == 0,
       "_sdata, _edata and _sidata must be 4-byte aligned: Reset_Handler copies .data a word at a time; keep the ALIGN(4) at both ends of .data")
ASSERT(_sbss % 4 == 0 && _ebss % 4 == 0,
       "_sbss and _ebss must be 4-byte aligned: Reset_Handler clears .bss a word at a time; keep the ALIGN(4) before .bss and before _ebss")
ASSERT(ADDR(._user_heap_stack) + SIZEOF(._user_heap_stack) <= _estack,
       "RAM is too small: .data + .bss + _Min_Heap_Size + _Min_Stack_Size must fit below _estack; shrink the static data or the two minima in the linker script")
