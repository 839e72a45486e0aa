# The layer rule, held by the build: a library exposes only its own headers, under the prefix
# that the sources spell ("vboard/board.hpp", "chip/lpc17xx.hpp", "sim/emulator/cortex_m3.hpp"),
# and sees only the libraries that it links. The source tree cannot serve as an include root for
# that (the repository's root would expose every folder), so each library gets a root of its own
# in the build tree:
#
#   <build>/<folder>/include/<prefix>/<header>  ->  <folder>/<header>   (symbolic links)
#
# layer_include_root(<target> <prefix> [FOLDERS <folder>...] [HEADERS <header>...] [EXCLUDE <header>...]
#                    [ROOT <name>])
#   Links the headers directly in each of FOLDERS (relative to the current source folder,
#   "." by default; only HEADERS, when given; never EXCLUDE, the headers of another library in
#   the same folder) into <build folder>/<ROOT, "include" by default>
#   and makes the root a usage requirement of <target>. A folder that needs two roots (the chip
#   port's one header apart from the host adapter's) names the second. A header included from
#   a folder that the including library does not link is then not found, and the build fails.
#   New headers are picked up when the build re-runs CMake (the glob is checked on every build).
#   The global property LAYER_INCLUDE_MAPS collects, per link, the -ffile-prefix-map option that
#   names it by its source relative to the repository's root, for debug information that names
#   every file that way.

function(layer_include_root target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 LAYER "" "ROOT" "FOLDERS;HEADERS;EXCLUDE")
  if(NOT LAYER_FOLDERS)
    set(LAYER_FOLDERS .)
  endif()
  if(NOT LAYER_ROOT)
    set(LAYER_ROOT include)
  endif()
  set(root ${CMAKE_CURRENT_BINARY_DIR}/${LAYER_ROOT})
  file(REMOVE_RECURSE ${root})
  foreach(folder IN LISTS LAYER_FOLDERS)
    layer_links(${root} ${prefix}/${folder} ${folder} HEADERS ${LAYER_HEADERS} EXCLUDE ${LAYER_EXCLUDE})
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# layer_links(<root> <destination> <folder> [HEADERS <header>...] [EXCLUDE <header>...]): the
# links alone, from the headers of <folder> (all but EXCLUDE, or HEADERS) to <root>/<destination>/.
function(layer_links root destination folder)
  cmake_parse_arguments(PARSE_ARGV 3 LAYER "" "" "HEADERS;EXCLUDE")
  get_filename_component(source ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(LAYER_HEADERS)
    set(headers ${LAYER_HEADERS})
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source} ${source}/*.hpp)
    if(LAYER_EXCLUDE)
      list(REMOVE_ITEM headers ${LAYER_EXCLUDE})
    endif()
  endif()
  get_filename_component(destination ${destination} ABSOLUTE BASE_DIR ${root})
  file(MAKE_DIRECTORY ${destination})
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${source}/${header} ${destination}/${header} SYMBOLIC)
    file(RELATIVE_PATH source_file ${CMAKE_SOURCE_DIR} ${source}/${header})
    set_property(GLOBAL APPEND PROPERTY LAYER_INCLUDE_MAPS -ffile-prefix-map=${destination}/${header}=${source_file})
  endforeach()
endfunction()
