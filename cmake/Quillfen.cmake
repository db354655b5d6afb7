# Build helpers shared by the top-level list, the tests and the benchmarks.

set(QUILLFEN_LIBRARIES "")

# quillfen_add_subsystem(<folder>): a static library quillfen_<folder> from the
# folder's C and C++ sources (entry files excluded). Folders without sources
# yet get no library.
function(quillfen_add_subsystem sub)
  file(GLOB srcs CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${sub}/*.cpp ${PROJECT_SOURCE_DIR}/${sub}/*.c)
  foreach(entry IN LISTS QUILLFEN_ENTRY_FILES)
    list(REMOVE_ITEM srcs ${PROJECT_SOURCE_DIR}/${entry})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(quillfen_${sub} STATIC ${srcs})
  target_include_directories(quillfen_${sub} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quillfen_${sub} PUBLIC Threads::Threads)
  set(QUILLFEN_LIBRARIES ${QUILLFEN_LIBRARIES} quillfen_${sub} PARENT_SCOPE)
endfunction()

find_package(Threads REQUIRED)

# quillfen_add_program_form(<name> <sources>...): the routine tables and the
# console start-up of one form of the game program, as a static library.
function(quillfen_add_program_form name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# quillfen_link_all(<target> [<program form>]): links every subsystem library
# as one group, with the given program form (default: the setup build's).
function(quillfen_link_all target)
  set(form quillfen_setup)
  if(ARGC GREATER 1)
    set(form ${ARGV1})
  endif()
  list(JOIN QUILLFEN_LIBRARIES "," group)
  set(group "${group},${form}")
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${group}>" Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# quillfen_test_paths_source(<out.cpp> <name> <value> ...): writes a source
# defining test_paths::<name> as each value (generator expressions allowed).
# Absolute paths live there instead of in -D flags, so that only this one
# file differs between checkouts for the compiler cache.
function(quillfen_test_paths_source out)
  set(body "// Written by CMake for this build.\n#include \"support/test_paths.h\"\n\nnamespace test_paths {\n")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name value)
    string(APPEND body "extern const char ${name}[] = \"${value}\";\n")
  endwhile()
  string(APPEND body "}  // namespace test_paths\n")
  file(GENERATE OUTPUT ${out} CONTENT "${body}")
endfunction()
