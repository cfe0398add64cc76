# RunnerTables: the registration tables of a program built on the project's runner,
# written from its test sources at build time.
#
#   include(RunnerTables)
#   runner_tables(<name> SOURCES_OF <library>...)
#   target_link_libraries(<program> PRIVATE <name>)  # then: #include "tables.h"
#
# Whenever one of the .cc sources of the given libraries changes, runner_tables
# (platform/testing/runner/tables) reads them all, the libraries in the order given
# and each one's sources in their order, and writes tables.h with the arrays tests,
# benchmarks, fuzz_targets and examples for the program's entry. <name> is an
# INTERFACE library that puts the header on the include path and makes its users
# wait for it. A test or example that would not run (wrong parameters, an unnamed
# namespace, no expected output) fails the build with its file and line.
include_guard(GLOBAL)

function(runner_tables name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES_OF")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES_OF)
    message(FATAL_ERROR "runner_tables: want runner_tables(<name> SOURCES_OF <library>...)")
  endif()
  set(sources)
  foreach(library IN LISTS arg_SOURCES_OF)
    get_target_property(library_sources ${library} SOURCES)
    get_target_property(library_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS library_sources)
      if(source MATCHES "\\.cc$" AND NOT source MATCHES "^\\$<")
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${library_dir})
        list(APPEND sources ${source})
      endif()
    endforeach()
  endforeach()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name})
  add_custom_command(
    OUTPUT ${dir}/tables.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND runner_tables ${dir}/tables.h ${sources}
    DEPENDS runner_tables ${sources}
    COMMENT "Writing the registration tables ${name}"
    VERBATIM)
  add_custom_target(${name}_write DEPENDS ${dir}/tables.h)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${dir})
  add_dependencies(${name} ${name}_write)
endfunction()
