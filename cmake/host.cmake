# The host build: the firmware on the virtual board, the simulator and the tests.
option(SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer targets (clang only): everything instrumented for coverage and the sanitizers.
option(FUZZ "Build the libFuzzer targets in fuzz/" OFF)
if(FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The board models and the access path run for every register access: optimised even in the
# sanitizer build, so that long runs (power-cut sweeps, soaks) stay short there too.
set(HOT_PATH_OPTIONS $<$<CONFIG:Debug>:-O1>)

# Link-time optimisation compiles again at link time: its warnings are errors too.
add_link_options(-Werror)

find_package(Threads REQUIRED)
find_package(PNG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)

# The firmware, unchanged, as a library. Its entry is renamed so that the simulator owns the
# process's main; its globals are gathered by host_firmware_ram.ld so a power cycle can
# restore them.
add_library(firmware_host STATIC ${FIRMWARE_SOURCES})
target_include_directories(firmware_host PUBLIC firmware firmware/chip/host)
target_compile_options(firmware_host PRIVATE ${FIRMWARE_WARNINGS} ${FIRMWARE_FP})
set_source_files_properties(firmware/app/main.cpp PROPERTIES COMPILE_DEFINITIONS main=firmware_main)
# Link-time optimisation would compile the firmware anew at link time, out of the reach of the
# linker script that gathers its globals.
set_target_properties(firmware_host PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)

# The virtual board's models: they know nothing of the firmware.
add_library(vboard STATIC
    vboard/bus.cpp vboard/core.cpp vboard/syscon.cpp vboard/gpio.cpp vboard/ssp.cpp vboard/panel.cpp
    vboard/i2c.cpp vboard/sensor.cpp vboard/eeprom.cpp vboard/board.cpp vboard/vcd.cpp
    vboard/pin_events.cpp)
target_include_directories(vboard PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(vboard PRIVATE ${COMMON_WARNINGS} ${HOT_PATH_OPTIONS})

# The host side of the chip layer and start-up: register access onto the board, taking
# exceptions, the reset path.
add_library(chip_host STATIC firmware/chip/host/host_cpu.cpp firmware/startup/host/startup_host.cpp)
target_include_directories(chip_host PUBLIC firmware firmware/chip/host ${CMAKE_SOURCE_DIR})
target_link_libraries(chip_host PUBLIC vboard)
target_compile_options(chip_host PRIVATE ${COMMON_WARNINGS} ${HOT_PATH_OPTIONS})

# The LPC1768 image on an emulated Cortex-M3 (Unicorn) against the same board.
add_library(emulator STATIC sim/emulator/elf_image.cpp sim/emulator/cortex_m3.cpp)
target_include_directories(emulator PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(emulator PUBLIC vboard PkgConfig::UNICORN)
target_compile_options(emulator PRIVATE ${COMMON_WARNINGS})

# The sample catalogue's text, carried inside the program.
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/generated/catalogue_text.cpp
    COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/sim/catalogue.txt
            -DOUTPUT=${CMAKE_BINARY_DIR}/generated/catalogue_text.cpp -DSYMBOL=kCatalogueText
            -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/sim/catalogue.txt ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding the sample catalogue")

add_library(simcore STATIC sim/machine.cpp sim/screen.cpp sim/scenario.cpp sim/png.cpp sim/catalogue.cpp
                           sim/toolkit/samples.cpp
                           ${CMAKE_BINARY_DIR}/generated/catalogue_text.cpp)
target_include_directories(simcore PUBLIC ${CMAKE_SOURCE_DIR} firmware)
target_link_libraries(simcore PUBLIC "$<LINK_GROUP:RESCAN,firmware_host,chip_host>" vboard emulator PNG::PNG
                                     Threads::Threads)
target_link_options(simcore INTERFACE -Wl,-T,${CMAKE_SOURCE_DIR}/firmware/startup/host/host_firmware_ram.ld)
target_compile_options(simcore PRIVATE ${COMMON_WARNINGS})

# The browser panel: its page is embedded in the binary at build time.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3.11 REQUIRED)
set(WEB_PAGE_DIR ${CMAKE_SOURCE_DIR}/sim/frontends/web/page)
set(WEB_PAGE_FILES index.html panel.js panel.css favicon.svg)
list(TRANSFORM WEB_PAGE_FILES PREPEND ${WEB_PAGE_DIR}/ OUTPUT_VARIABLE WEB_PAGE_PATHS)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/web_assets.cpp
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${CMAKE_BINARY_DIR}/web_assets.cpp -DBASE=${WEB_PAGE_DIR}
          "-DFILES=${WEB_PAGE_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake
  DEPENDS ${WEB_PAGE_PATHS} ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake VERBATIM)
add_library(webpanel STATIC sim/frontends/web/server.cpp sim/frontends/web/holds.cpp
                           sim/frontends/web/guard.cpp sim/frontends/web/web.cpp ${CMAKE_BINARY_DIR}/web_assets.cpp)
target_link_libraries(webpanel PUBLIC simcore records_table PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
target_compile_options(webpanel PRIVATE ${COMMON_WARNINGS})

# The terminal front-end apart, so that the tests reach the parts of it that need no terminal.
add_library(terminal_frontend STATIC sim/frontends/terminal.cpp)
target_link_libraries(terminal_frontend PUBLIC simcore)
target_compile_options(terminal_frontend PRIVATE ${COMMON_WARNINGS})

add_executable(colorimeter-sim sim/main.cpp sim/frontends/script.cpp)
target_link_libraries(colorimeter-sim PRIVATE simcore terminal_frontend webpanel)
target_compile_options(colorimeter-sim PRIVATE ${COMMON_WARNINGS})

# The browser panel's memory over a virtual hour of use through its API.
add_executable(panel-benchmark tools/panel_benchmark.cpp)
target_link_libraries(panel-benchmark PRIVATE webpanel)
target_compile_options(panel-benchmark PRIVATE ${COMMON_WARNINGS})

add_executable(sim-benchmark tools/sim_benchmark.cpp)
target_link_libraries(sim-benchmark PRIVATE simcore)
target_compile_options(sim-benchmark PRIVATE ${COMMON_WARNINGS})

# Random button storms, unplugs and power cycles against an oracle (see tools/soak.cpp).
add_executable(soak tools/soak.cpp)
target_link_libraries(soak PRIVATE simcore)
target_compile_options(soak PRIVATE ${COMMON_WARNINGS})

if(FUZZ)
  foreach(target scenario eeprom)
    add_executable(fuzz_${target} fuzz/${target}_fuzz.cpp)
    target_link_libraries(fuzz_${target} PRIVATE simcore records_table)
    target_compile_options(fuzz_${target} PRIVATE ${COMMON_WARNINGS})
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()

# colorimeter-records: reference tables to and from EEPROM images, on the firmware's record layout.
add_library(records_table STATIC sim/records/table.cpp)
target_include_directories(records_table PUBLIC ${CMAKE_SOURCE_DIR} firmware)
target_link_libraries(records_table PUBLIC nlohmann_json::nlohmann_json)
target_compile_options(records_table PRIVATE ${COMMON_WARNINGS})
add_executable(colorimeter-records sim/records/main.cpp)
target_link_libraries(colorimeter-records PRIVATE records_table)
target_compile_options(colorimeter-records PRIVATE ${COMMON_WARNINGS})

enable_testing()
add_subdirectory(tests)

