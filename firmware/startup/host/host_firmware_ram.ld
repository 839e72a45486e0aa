/* Gathers the firmware library's globals into one region so that a power cycle on the host
   can restore them all, as the reset path copies .data and zeroes .bss on the chip. */
SECTIONS
{
  .fw_ram : ALIGN(64)
  {
    fw_ram_start = .;
    /* Initialised data first: the region is then PROGBITS from its start, and the zeroed data
       after it need not change its type (the linker warns when a NOBITS start does). */
    *libfirmware_host.a:*(.data .data.*)
    *libfirmware_host.a:*(.bss .bss.* COMMON)
    . = ALIGN(64);
    fw_ram_end = .;
  }
} INSERT AFTER .data;
