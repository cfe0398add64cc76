# hushval_compile_failures(NAME SOURCE LIBRARIES lib... [FLAGS flag...]): checks what
# must not compile.
#
# SOURCE compiles as it stands (an object library of the build, linked with the
# LIBRARIES: the control that shows that the cases fail for their own reason) and
# holds cases that must not, each behind a line of the form
#
#   #if defined(CASE_name)  // error: REGEX
#
# (or "// error once: REGEX", when the compiler must report that error alone). Each
# case is a CTest test, NAME.name, that compiles SOURCE with CASE_name defined, the
# same flags and then FLAGS, and passes only if the compiler refuses it with a
# message matching REGEX.
include_guard(GLOBAL)

function(hushval_compile_failures name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE" "LIBRARIES;FLAGS")
  set(control ${name}_control)
  add_library(${control} OBJECT ${arg_SOURCE})
  target_link_libraries(${control} PRIVATE ${arg_LIBRARIES})

  set(includes $<TARGET_PROPERTY:${control},INCLUDE_DIRECTORIES>)
  # Without the empty entries a library's conditional definition leaves, which
  # would make a bare -D.
  set(definitions $<FILTER:$<TARGET_PROPERTY:${control},COMPILE_DEFINITIONS>,EXCLUDE,^$>)
  separate_arguments(flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
  set(compile ${CMAKE_CXX_COMPILER} ${flags} -std=c++20 $<TARGET_PROPERTY:${control},COMPILE_OPTIONS>
      "$<$<BOOL:${includes}>:-I$<JOIN:${includes},$<SEMICOLON>-I>>" "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},$<SEMICOLON>-D>>"
      ${arg_FLAGS} -fsyntax-only)

  get_filename_component(source ${arg_SOURCE} ABSOLUTE)
  file(STRINGS ${source} lines REGEX "^#if defined\\(CASE_")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^#if defined\\(CASE_([A-Za-z0-9_]+)\\) +// error( once)?: (.+)$")
      message(FATAL_ERROR "${arg_SOURCE}: a case without its expected error: ${line}")
    endif()
    set(case ${CMAKE_MATCH_1})
    set(once $<$<BOOL:${CMAKE_MATCH_2}>:--once>)
    add_test(NAME ${name}.${case}
      COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/check_compile_failure.sh ${once} "${CMAKE_MATCH_3}"
              -- ${compile} -DCASE_${case} ${source}
      COMMAND_EXPAND_LISTS)
  endforeach()
endfunction()
