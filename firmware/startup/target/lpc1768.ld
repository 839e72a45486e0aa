/* LPC1768: 512 KiB flash at 0, 32 KiB local SRAM at 0x10000000. Globals from the start of the
   SRAM, then a 512-byte stack; no heap.

   The word at 0x2FC is the boot ROM's code read protection: some values there lock the debug
   port or ISP for good. It holds only the start-up code's kCodeReadProtection (no protection).
   The reset path and the C library's routines fill the space before it, in order for as long as
   they fit; the rest goes after it (linked with --enable-non-contiguous-regions). */
MEMORY
{
  BOOT (rx)  : ORIGIN = 0x00000000, LENGTH = 0x2FC
  CRP (r)    : ORIGIN = 0x000002FC, LENGTH = 4
  FLASH (rx) : ORIGIN = 0x00000300, LENGTH = 512K - 0x300
  RAM (rwx)  : ORIGIN = 0x10000000, LENGTH = 32K
}

STACK_SIZE = 512;
ENTRY(Reset_Handler)

SECTIONS
{
  .boot :
  {
    KEEP(*(.vectors))
    *(.text.Reset_Handler)
    *lib*.a:*(.text .text.*)
  } > BOOT

  .crp : { KEEP(*(.crp)) } > CRP

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(.init_array .init_array.*))
    __init_array_end = .;
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .stack (NOLOAD) : ALIGN(8)
  {
    . += STACK_SIZE;
    __initial_sp = .;
  } > RAM

  /* picolibc's thread-local errno, should anything pull it in. */
  .tdata : { *(.tdata .tdata.*) } > RAM AT > FLASH
  .tbss (NOLOAD) : { *(.tbss .tbss.*) } > RAM

  /DISCARD/ : { *(.comment) *(.note*) }
}
