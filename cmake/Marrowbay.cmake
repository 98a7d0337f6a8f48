# Project-wide compile settings and the helpers every subsystem uses.

set(MB_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                -Wunused -Woverloaded-virtual -Wnull-dereference -Wformat=2)
# Our scripts and CI turn warnings into errors; a user's or packager's build
# with another compiler or build type must not fail on a new warning.
if(MB_WERROR)
  list(APPEND MB_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports overlapping copies inside libstdc++'s own string
# concatenation ("literal" + std::string) that cannot happen; later GCCs
# no longer do.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND MB_WARNINGS -Wno-restrict)
endif()

if(MB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MB_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# mb_library(NAME [SUBJECTS folder...] [DEPS ...]): a static library from
# every .cpp in the current folder and in its subject subfolders (sources
# picked up automatically, so adding a file needs no edit here). Headers are
# included as "<folder>/<file>.h" from native/.
function(mb_library name)
  cmake_parse_arguments(ARG "" "" "SUBJECTS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subject ${ARG_SUBJECTS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${subject}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/native)
  target_compile_options(${name} PRIVATE ${MB_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
