# hushval_layer(NAME [SOURCES file...] [PUBLIC dep...] [PRIVATE dep...]): defines
# the platform layer platform_NAME from the folder it is called in:
#
#   include/NAME/  its public headers: what the layers above it and the tests see
#   src/           its sources, with its private headers in src/NAME/internal/
#
# With SOURCES it is a static library; without, headers only (no PRIVATE then).
# PUBLIC lists what its public headers need, PRIVATE what only its sources use.
# The layer's sources reach its own headers and the public headers of what it
# names, nothing else, and what links platform_NAME reaches its public headers
# alone. platform_NAME_internal (with SOURCES) gives code that must see inside,
# a white-box test say, what the layer's own sources see.
#
# A layer may name only layers defined before it: platform/CMakeLists.txt adds
# them bottom up, so that naming a layer above, or one that does not exist, fails
# the configure step.
include_guard(GLOBAL)

function(hushval_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;PUBLIC;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "hushval_layer(${name}): unexpected arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(dep IN LISTS arg_PUBLIC arg_PRIVATE)
    if(dep MATCHES "^platform_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "layer ${name} depends on ${dep}, which is no layer below it")
    endif()
  endforeach()

  set(target platform_${name})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT arg_SOURCES)
    if(arg_PRIVATE)
      message(FATAL_ERROR "hushval_layer(${name}): a layer of headers alone has no PRIVATE dependencies")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${arg_PUBLIC})
    return()
  endif()

  add_library(${target} STATIC ${arg_SOURCES})
  target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${target} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})

  add_library(${target}_internal INTERFACE)
  target_include_directories(${target}_internal INTERFACE ${dir}/src)
  target_link_libraries(${target}_internal INTERFACE ${target} ${arg_PRIVATE})
endfunction()
