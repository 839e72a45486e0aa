# The LPC1768 image: .elf, .bin, .hex and .map, with the boot ROM checksum stamped in and the
# size budgets checked.
set(FLASH_BUDGET 16384)  # bytes: everything loaded into flash
set(RAM_BUDGET 872)      # bytes: data + bss + the 512-byte stack
# Static bounds over every path (tools/image_bounds.py): the stack with the handlers nested on
# top, and the instructions of SysTick's and I2C0's longest paths.
set(STACK_BOUND_BUDGET 384)
set(SYSTICK_INSTRUCTION_BUDGET 150)
set(I2C0_INSTRUCTION_BUDGET 40)
set(BOUNDS_TOOL ${CMAKE_SOURCE_DIR}/tools/image_bounds.py)
set(BOUNDS_ARGS ${CMAKE_OBJDUMP} ${STACK_BOUND_BUDGET} ${SYSTICK_INSTRUCTION_BUDGET} ${I2C0_INSTRUCTION_BUDGET})

# DWARF for gdb: source lines, locals, backtraces and inlined functions. Its paths are relative
# to the repository (gdb started there finds the sources), so the ELF does not depend on where it
# was built. The link compiles the whole program again: -g there too, or the firmware's DWARF is
# lost.
set(IMAGE_DEBUG -g -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/startup/target/lpc1768.ld)
set(IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/lpc_image.py)

# The image, and the same without debug information (nodebug/), which must be byte for byte
# the same .bin and .hex.
foreach(variant colorimeter colorimeter_nodebug)
  if(variant STREQUAL "colorimeter")
    set(debug ${IMAGE_DEBUG})
    set(out ${CMAKE_BINARY_DIR})
  else()
    set(debug "")
    set(out ${CMAKE_BINARY_DIR}/nodebug)
  endif()
  add_executable(${variant} ${FIRMWARE_SOURCES} firmware/startup/target/startup_LPC17xx.cpp)
  set_target_properties(${variant} PROPERTIES OUTPUT_NAME colorimeter SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY ${out}
                                              LINK_DEPENDS ${LINKER_SCRIPT})
  target_include_directories(${variant} PRIVATE firmware firmware/chip/target)
  target_compile_options(${variant} PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_FP} -ffunction-sections -fdata-sections
                                            -fno-common -flto ${debug})
  target_link_options(${variant} PRIVATE -flto -Os ${debug} -T${LINKER_SCRIPT}
                      -Wl,--enable-non-contiguous-regions -Wl,-Map=${out}/colorimeter.map)
  # picolibc's integer-only printf: the firmware formats its fixed-point numbers itself.
  target_compile_definitions(${variant} PRIVATE PICOLIBC_INTEGER_PRINTF_SCANF)
  target_link_options(${variant} PRIVATE -DPICOLIBC_INTEGER_PRINTF_SCANF)
  add_custom_command(TARGET ${variant} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} stamp $<TARGET_FILE:${variant}>
    COMMAND ${CMAKE_OBJCOPY} -O binary --gap-fill 0xFF $<TARGET_FILE:${variant}> ${out}/colorimeter.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${variant}> ${out}/colorimeter.hex
    VERBATIM)
endforeach()
target_link_options(colorimeter PRIVATE -Wl,--print-memory-usage)
add_custom_command(TARGET colorimeter POST_BUILD
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:colorimeter>
  COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} check ${CMAKE_BINARY_DIR}/colorimeter.bin
  COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} budget $<TARGET_FILE:colorimeter> ${CMAKE_NM} ${FLASH_BUDGET} ${RAM_BUDGET}
  COMMAND ${Python3_EXECUTABLE} ${BOUNDS_TOOL} $<TARGET_FILE:colorimeter> ${BOUNDS_ARGS}
  VERBATIM)

# Test fixtures for the emulator, never shipped: images that must fail, and one that counts ticks
# under PRIMASK and BASEPRI. The bad checksum's image is left unstamped, so the boot ROM would
# refuse it.
set(FIXTURE_DIR ${CMAKE_BINARY_DIR}/fixtures)
foreach(fixture stack_overflow flash_write unmapped undefined bad_checksum masks it_blocks)
  set(source ${fixture})
  if(fixture STREQUAL "bad_checksum")
    set(source flash_write)
  endif()
  add_executable(fixture_${fixture} tests/image_fixtures/${source}.cpp firmware/startup/target/startup_LPC17xx.cpp
                                    firmware/startup/system_LPC17xx.cpp firmware/startup/default_handlers.cpp)
  set_target_properties(fixture_${fixture} PROPERTIES OUTPUT_NAME ${fixture} SUFFIX ".elf"
                                                      RUNTIME_OUTPUT_DIRECTORY ${FIXTURE_DIR} LINK_DEPENDS ${LINKER_SCRIPT})
  target_include_directories(fixture_${fixture} PRIVATE firmware firmware/chip/target)
  target_compile_options(fixture_${fixture} PRIVATE ${FIRMWARE_WARNINGS} -Os -ffunction-sections -fdata-sections)
  target_link_options(fixture_${fixture} PRIVATE -T${LINKER_SCRIPT} -Wl,--enable-non-contiguous-regions)
  if(NOT fixture STREQUAL "bad_checksum")
    add_custom_command(TARGET fixture_${fixture} POST_BUILD
                       COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} stamp $<TARGET_FILE:fixture_${fixture}> VERBATIM)
  endif()
endforeach()

# The image's own checks, run by the test command.
enable_testing()
add_test(NAME image.vector_checksum COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} check ${CMAKE_BINARY_DIR}/colorimeter.bin)
add_test(NAME image.size_budget
         COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} budget $<TARGET_FILE:colorimeter> ${CMAKE_NM} ${FLASH_BUDGET} ${RAM_BUDGET})
# Debug information changes no byte of what is flashed.
foreach(format bin hex)
  add_test(NAME image.same_code_without_debug_info_${format}
           COMMAND ${CMAKE_COMMAND} -E compare_files ${CMAKE_BINARY_DIR}/colorimeter.${format}
                   ${CMAKE_BINARY_DIR}/nodebug/colorimeter.${format})
endforeach()
# The check refuses an image that would lock the chip by its code read protection word.
add_test(NAME image.code_read_protection_refused
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/lpc_image_test.py ${IMAGE_TOOL}
                 ${CMAKE_BINARY_DIR}/colorimeter.bin ${CMAKE_BINARY_DIR})
add_test(NAME image.static_bounds COMMAND ${Python3_EXECUTABLE} ${BOUNDS_TOOL} $<TARGET_FILE:colorimeter> ${BOUNDS_ARGS})
# What the analysis cannot bound it refuses: the stack-overflow fixture recurses without end.
add_test(NAME image.static_bounds_refuse_recursion
         COMMAND ${Python3_EXECUTABLE} ${BOUNDS_TOOL} ${FIXTURE_DIR}/stack_overflow.elf ${BOUNDS_ARGS})
set_tests_properties(image.static_bounds_refuse_recursion PROPERTIES
                     PASS_REGULAR_EXPRESSION "cannot bound the image: recursion: Reset_Handler > main > descend > descend")
# The ELF names no folder of this machine, so it is the same wherever it is built.
add_test(NAME image.no_build_paths_in_the_elf
         COMMAND sh -c "! grep -q -a -F '${CMAKE_SOURCE_DIR}' '$<TARGET_FILE:colorimeter>'")
# gdb finds main and the functions the docs name, inlined or not, at their source lines.
find_program(GDB_MULTIARCH gdb-multiarch)
if(GDB_MULTIARCH)
  add_test(NAME image.breakpoints_at_source_lines
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/image_debug_test.py ${GDB_MULTIARCH}
                   $<TARGET_FILE:colorimeter> main SystemInit Reset_Handler SysTick_Config SysTick_Handler
                   I2C0_IRQHandler CONVERSION_Quorvanel_AVERAGE Control_read_I2C_Memory Find_I2C_Memory
                   Write_I2C_Memory format_pcBuffer vsnprintf
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
