# RunnerDiscoverTests: one CTest test for each top-level test and example of a
# program built on the project's runner (platform/testing/runner).
#
#   include(RunnerDiscoverTests)
#   runner_discover_tests(<target>
#     [EXTRA_ARGS <arg>...]          # put before the runner's options
#     [TEST_PREFIX <prefix>]         # put before each CTest name
#     [WORKING_DIRECTORY <dir>]      # default: the current binary directory
#     [PROPERTIES <name> <value>...] # set on each test, as set_tests_properties does
#     [DISCOVERY_TIMEOUT <seconds>]) # for listing; default 60
#
# Whenever <target> is linked, the build runs it with `-test.list .` and writes one
# add_test per listed name that runs `<program> <extra args> -test.run '^Name$'
# -test.v`: the pattern is anchored because the runner's is not, so TestFoo does not
# also run TestFooBar. A discovered test fails when the program exits with any status
# but 0 (1 for a failure, 2 for a panic). CTest reads the written file through the
# directory's TEST_INCLUDE_FILES; before the first build it sees a test
# <target>_NOT_BUILT in their place (<target>_NOT_BUILT_2 for a second call, ...),
# which fails.
#
# Names must be made of letters, digits, '_', '.' and '-', and unique; listing fails
# the build otherwise, as it does when the program exits with a status but 0.
# Meant for single-configuration generators.
include_guard(GLOBAL)

set(_runner_discover_tests_script "${CMAKE_CURRENT_LIST_DIR}/RunnerDiscoverTestsWrite.cmake")

function(runner_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;WORKING_DIRECTORY;DISCOVERY_TIMEOUT" "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "runner_discover_tests: unexpected arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  endif()

  # A program may be listed more than once, with different extra arguments.
  get_property(count TARGET ${target} PROPERTY RUNNER_DISCOVERY_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY RUNNER_DISCOVERY_COUNT ${count})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests_${count}")
  set(placeholder ${target}_NOT_BUILT)
  if(count GREATER 1)
    string(APPEND placeholder _${count})
  endif()

  # The settings go through a file: lists would not survive a command line.
  string(CONCAT settings
    "set(program [==[$<TARGET_FILE:${target}>]==])\n"
    "set(extra_args [==[${arg_EXTRA_ARGS}]==])\n"
    "set(prefix [==[${arg_TEST_PREFIX}]==])\n"
    "set(working_directory [==[${arg_WORKING_DIRECTORY}]==])\n"
    "set(properties [==[${arg_PROPERTIES}]==])\n"
    "set(timeout [==[${arg_DISCOVERY_TIMEOUT}]==])\n"
    "set(output [==[${base}.cmake]==])\n")
  file(GENERATE OUTPUT "${base}_settings.cmake" CONTENT "${settings}")

  add_custom_command(
    OUTPUT "${base}.cmake"
    COMMAND "${CMAKE_COMMAND}" -D "settings=${base}_settings.cmake" -P "${_runner_discover_tests_script}"
    DEPENDS ${target} "${base}_settings.cmake" "${_runner_discover_tests_script}"
    COMMENT "Listing the tests of ${target}"
    VERBATIM)
  add_custom_target(${target}_tests_${count} ALL DEPENDS "${base}.cmake")

  file(WRITE "${base}_include.cmake"
    "if(EXISTS [==[${base}.cmake]==])\n"
    "  include([==[${base}.cmake]==])\n"
    "else()\n"
    "  add_test([==[${placeholder}]==] [==[${placeholder}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
