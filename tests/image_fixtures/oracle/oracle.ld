/* Core test images that run unchanged on the LPC1768 emulator and on QEMU's MPS2 AN385 board:
   code at 0 (the LPC1768's flash, the AN385's SSRAM1), the stack at the top of the LPC1768's
   AHB SRAM (0x2007C000-0x20083FFF, inside the AN385's SSRAM2/3). The trace lies at the start of
   that SRAM outside every section (globals, never initialised, follow it), so that neither loader nor a system reset touches it. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 512K
  RAM (rw)   : ORIGIN = 0x2007D000, LENGTH = 4K
}

ENTRY(Reset_Handler)
__stack_top = 0x20084000;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    . = 0x2FC;
    LONG(0xFFFFFFFF) /* the boot ROM's code read protection word: none */
    *(.text .text.*)
    *(.rodata .rodata.*)
  } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  /* Never initialised: the images keep their state in the trace and in registers. */
  .ram (NOLOAD) : { *(.data .data.* .bss .bss.* COMMON) } > RAM
  /DISCARD/ : { *(.init_array*) }
}
