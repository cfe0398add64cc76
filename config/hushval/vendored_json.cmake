# hushval_vendored_json(TARGET NLOHMANN_TARGET): TARGET sees nlohmann JSON only as a
# vendored "json.hpp", the way a project that copies the header in does, with
# <nlohmann/json.hpp> out of reach.
#
# nlohmann's own headers include each other as <nlohmann/...>, so the directory
# that holds them stays on the search path, but as a copy made of links in which
# nlohmann/json.hpp is missing; json.hpp itself is linked into a directory of its
# own. The compiler's standard directories are given again explicitly, the copy in
# place of the original, after -nostdinc.
function(hushval_vendored_json target nlohmann_target)
  get_target_property(nlohmann_dirs ${nlohmann_target} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(dir IN LISTS nlohmann_dirs)
    if(EXISTS ${dir}/nlohmann/json.hpp)
      set(nlohmann_dir ${dir})
    endif()
  endforeach()
  if(NOT nlohmann_dir)
    message(FATAL_ERROR "no nlohmann/json.hpp under ${nlohmann_dirs}")
  endif()

  set(root ${CMAKE_CURRENT_BINARY_DIR}/${target}.include)
  set(shadow ${root}/system)
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${shadow}/nlohmann ${root}/vendor)
  file(GLOB entries RELATIVE ${nlohmann_dir} LIST_DIRECTORIES true ${nlohmann_dir}/*)
  list(REMOVE_ITEM entries nlohmann)
  foreach(entry IN LISTS entries)
    file(CREATE_LINK ${nlohmann_dir}/${entry} ${shadow}/${entry} SYMBOLIC)
  endforeach()
  file(GLOB entries RELATIVE ${nlohmann_dir}/nlohmann LIST_DIRECTORIES true ${nlohmann_dir}/nlohmann/*)
  list(REMOVE_ITEM entries json.hpp)
  foreach(entry IN LISTS entries)
    file(CREATE_LINK ${nlohmann_dir}/nlohmann/${entry} ${shadow}/nlohmann/${entry} SYMBOLIC)
  endforeach()
  file(CREATE_LINK ${nlohmann_dir}/nlohmann/json.hpp ${root}/vendor/json.hpp SYMBOLIC)

  set(search -nostdinc -nostdinc++ "-I\"${root}/vendor\"")
  set(replaced OFF)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir STREQUAL nlohmann_dir)
      set(dir ${shadow})
      set(replaced ON)
    endif()
    list(APPEND search "-isystem \"${dir}\"")
  endforeach()
  if(NOT replaced)
    list(APPEND search "-isystem \"${shadow}\"")
  endif()
  # One option, kept together and in order: CMake would drop or merge repeated ones.
  list(JOIN search " " search)
  target_compile_options(${target} PRIVATE "SHELL:${search}")
endfunction()
