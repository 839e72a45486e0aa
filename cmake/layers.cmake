# The layer rule, held by the build: a library exposes only its own headers, under the prefix
# that the sources spell ("vboard/board.hpp", "chip/lpc17xx.hpp", "sim/emulator/cortex_m3.hpp"),
# and sees only the libraries that it links. The source tree cannot serve as an include root for
# that (the repository's root would expose every folder), so each library gets a root of its own
# in the build tree:
#
#   <build>/<folder>/include/<prefix>/<header>  ->  <folder>/<header>   (symbolic links)
#
# layer_include_root(<target> <prefix> [FOLDERS <folder>...])
#   Links the headers directly in each of FOLDERS (relative to the current source folder,
#   "." by default) and makes the root a usage requirement of <target>. A header included from
#   a folder that the including library does not link is then not found, and the build fails.
#   New headers are picked up when the build re-runs CMake (the glob is checked on every build).
#   The global property LAYER_INCLUDE_MAPS collects, per root, the -ffile-prefix-map option that
#   names its links by their sources relative to the repository's root, for debug information
#   that names every file that way.

function(layer_include_root target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "" "FOLDERS")
  if(NOT LAYER_FOLDERS)
    set(LAYER_FOLDERS .)
  endif()
  set(root ${CMAKE_CURRENT_BINARY_DIR}/include)
  file(REMOVE_RECURSE ${root})
  foreach(folder IN LISTS LAYER_FOLDERS)
    get_filename_component(source ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.hpp)
    get_filename_component(destination ${prefix}/${folder} ABSOLUTE BASE_DIR ${root})
    file(MAKE_DIRECTORY ${destination})
    foreach(header IN LISTS headers)
      file(CREATE_LINK ${source}/${header} ${destination}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  file(RELATIVE_PATH source_folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY LAYER_INCLUDE_MAPS -ffile-prefix-map=${root}/${prefix}/=${source_folder}/)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
