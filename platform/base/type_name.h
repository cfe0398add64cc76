// base/type_name.h: a readable, compile-time name for a C++ type.
//
//   base::TypeName<std::string>()      == "std::string"
//   base::TypeName<hushval::String>()  == "hushval::String"
//
// Used where a report must say which type a value has (a failed comparison of two
// different types, a verb that does not fit its argument).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

namespace type_name_detail {

template <class T>
constexpr std::string_view Raw() {
  // The compiler spells the template argument inside the function's own signature:
  // gcc: "... Raw() [with T = X; ...]", clang: "... Raw() [T = X]".
  std::string_view s = __PRETTY_FUNCTION__;
  const std::size_t start = s.find("T = ") + 4;
  std::size_t end = s.find(';', start);
  if (end == std::string_view::npos) end = s.rfind(']');
  return s.substr(start, end - start);
}

}  // namespace type_name_detail

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "std::string";
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return "std::string_view";
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return "std::vector<std::uint8_t>";
  } else {
    return type_name_detail::Raw<T>();
  }
}

}  // namespace base
