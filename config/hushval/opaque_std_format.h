// hushval/opaque_std_format.h: std::format prints a String, or any type derived
// from it, exactly as it prints the plain mask with the same format options, read
// by the standard library's own string formatter.
//
//   #include <hushval/opaque_std_format.h>  // where a file prints a String
//   std::format("{}", s)                    == "[REDACTED]"
//   std::format("{:*>12}", s)               == "**[REDACTED]"
//
// Where the standard library has no <format> (libstdc++ 12), this header declares
// nothing.
#pragma once

#if __has_include(<format>)
#include <format>
#endif

#if defined(__cpp_lib_format)
#include <string>
#include <string_view>
#include <type_traits>

#include "hushval/opaque.h"

template <class T, class CharT>
requires std::is_base_of_v<hushval::String, T>
struct std::formatter<T, CharT> : std::formatter<std::basic_string_view<CharT>, CharT> {
  template <class FormatContext>
  auto format(const T&, FormatContext& ctx) const {
    constexpr std::string_view mask = hushval::internal::kMask;
    const std::basic_string<CharT> text(mask.begin(), mask.end());
    return std::formatter<std::basic_string_view<CharT>, CharT>::format(text, ctx);
  }
};
#endif
