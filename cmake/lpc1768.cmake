# The LPC1768 image: .elf, .bin, .hex and .map, with the boot ROM checksum stamped in and the
# size budgets checked.
set(FLASH_BUDGET 16384)  # bytes: everything loaded into flash
set(RAM_BUDGET 872)      # bytes: data + bss + the 512-byte stack

add_executable(colorimeter ${FIRMWARE_SOURCES} firmware/startup/target/startup_LPC17xx.cpp)
set_target_properties(colorimeter PROPERTIES SUFFIX ".elf")
target_include_directories(colorimeter PRIVATE firmware firmware/chip/target)
target_compile_options(colorimeter PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_FP} -ffunction-sections -fdata-sections
                                           -fno-common -flto -g)
set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/firmware/startup/target/lpc1768.ld)
target_link_options(colorimeter PRIVATE -flto -Os -g -T${LINKER_SCRIPT} -Wl,-Map=${CMAKE_BINARY_DIR}/colorimeter.map
                    -Wl,--print-memory-usage)
set_target_properties(colorimeter PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
# picolibc's integer-only printf: the firmware formats its fixed-point numbers itself.
target_compile_definitions(colorimeter PRIVATE PICOLIBC_INTEGER_PRINTF_SCANF)
target_link_options(colorimeter PRIVATE -DPICOLIBC_INTEGER_PRINTF_SCANF)

set(IMAGE_TOOL ${CMAKE_SOURCE_DIR}/tools/lpc_image.py)
add_custom_command(TARGET colorimeter POST_BUILD
  COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} stamp $<TARGET_FILE:colorimeter>
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:colorimeter> ${CMAKE_BINARY_DIR}/colorimeter.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:colorimeter> ${CMAKE_BINARY_DIR}/colorimeter.hex
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:colorimeter>
  COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} check ${CMAKE_BINARY_DIR}/colorimeter.bin
  COMMAND ${Python3_EXECUTABLE} ${IMAGE_TOOL} budget $<TARGET_FILE:colorimeter> ${CMAKE_NM} ${FLASH_BUDGET} ${RAM_BUDGET}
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
  target_link_options(fixture_${fixture} PRIVATE -T${LINKER_SCRIPT})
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
