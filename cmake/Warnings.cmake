# hushval_warnings(DIR): gives every target defined in DIR and the folders below it
# the project's warnings, as private compile options (-Werror too under
# HUSHVAL_WERROR).
#
# Set per target rather than with add_compile_options or CMAKE_CXX_FLAGS, so they
# reach only what this project compiles: neither a project that adds hushval with
# add_subdirectory nor the third-party code it builds. Called once, after every
# target exists, so that a new target gets them without asking.
include_guard(GLOBAL)

set(HUSHVAL_WARNING_FLAGS -Wall -Wextra -Wpedantic)

function(hushval_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    # Interface libraries compile nothing, and custom targets are not compiled.
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${HUSHVAL_WARNING_FLAGS} $<$<BOOL:${HUSHVAL_WERROR}>:-Werror>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    hushval_warnings(${subdir})
  endforeach()
endfunction()
