/* LPC1768: 512 KiB flash at 0, 32 KiB local SRAM at 0x10000000. Globals from the start of the
   SRAM, then a 512-byte stack; no heap. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 512K
  RAM (rwx)  : ORIGIN = 0x10000000, LENGTH = 32K
}

STACK_SIZE = 512;
ENTRY(Reset_Handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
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

  /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) }
}
