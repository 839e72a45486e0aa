/* Gathers the firmware library's globals into one region so that a power cycle on the host
   can restore them all, as the reset path copies .data and zeroes .bss on the chip. */
SECTIONS
{
  .fw_ram : ALIGN(64)
  {
    fw_ram_start = .;
    *libfirmware_host.a:*(.data .data.* .bss .bss.* COMMON)
    . = ALIGN(64);
    fw_ram_end = .;
  }
} INSERT AFTER .data;
