# Run by the build for runner_discover_tests (RunnerDiscoverTests.cmake):
#
#   cmake -D settings=<file> -P RunnerDiscoverTestsWrite.cmake
#
# Lists the tests and examples of a program built on the runner and writes the CTest
# file named in the settings, whole or not at all.
cmake_minimum_required(VERSION 3.25)
include("${settings}")

execute_process(
  COMMAND "${program}" ${extra_args} -test.list .
  WORKING_DIRECTORY "${working_directory}"
  TIMEOUT ${timeout}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE listed
  ERROR_VARIABLE errors)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "listing the tests of ${program} failed (${status}):\n${listed}${errors}")
endif()

# Checked before the text is split: a ';' would split a name in two.
string(REGEX MATCH "[^\nA-Za-z0-9_.-][^\n]*" bad "${listed}")
if(bad)
  message(FATAL_ERROR "${program} listed a name CTest cannot take (only letters, digits, '_', '.' and '-'): '${bad}'")
endif()
string(REGEX MATCHALL "[^\n]+" names "${listed}")

set(content "# Written by the build from the names `${program} -test.list .` prints.\n")
set(seen "")
foreach(name IN LISTS names)
  if(name IN_LIST seen)
    message(FATAL_ERROR "${program} lists '${name}' twice")
  endif()
  list(APPEND seen "${name}")

  string(REPLACE "." "\\." pattern "${name}")
  set(test "${prefix}${name}")
  string(APPEND content "add_test([==[${test}]==] [==[${program}]==]")
  foreach(arg IN LISTS extra_args)
    string(APPEND content " [==[${arg}]==]")
  endforeach()
  string(APPEND content " -test.run [==[^${pattern}$]==] -test.v)\n")
  string(APPEND content "set_tests_properties([==[${test}]==] PROPERTIES WORKING_DIRECTORY [==[${working_directory}]==]")
  foreach(item IN LISTS properties)
    string(APPEND content " [==[${item}]==]")
  endforeach()
  string(APPEND content ")\n")
endforeach()

file(WRITE "${output}.part" "${content}")
file(RENAME "${output}.part" "${output}")
