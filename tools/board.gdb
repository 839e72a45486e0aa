# gdb's commands for the instrument's image, the same on the board (through OpenOCD) and on the
# emulated board:  gdb-multiarch -x tools/board.gdb build/lpc1768/colorimeter.elf ...
#
# A monitor command can reset or move the core behind gdb's back (`monitor reset halt`), and the
# remote protocol has no reply that tells gdb so: its register and frame caches would show the
# old PC until flushed. Read them again after every monitor command.
define hookpost-monitor
  maintenance flush register-cache
end
