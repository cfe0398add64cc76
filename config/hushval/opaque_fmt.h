// hushval/opaque_fmt.h: {fmt} (and so spdlog) prints a String, or any type derived
// from it, exactly as it prints the plain mask with the same format options.
//
//   #include <hushval/opaque_fmt.h>         // where a file prints a String
//   fmt::format("{}", s)                    == "[REDACTED]"
//   fmt::format("{:?}", s)                  == "\"[REDACTED]\""
//   fmt::format("{:>{}}|{}", s, 12, "app")  == "  [REDACTED]|app"
//   spdlog::info("password={}", s);         // password=[REDACTED]
//
// Without this header, printing a String with {fmt} does not compile.
// The options are {fmt}'s own for a string, read by its own string formatter:
// dynamic width and precision take their arguments as they do for a string, and
// options that a string refuses are refused alike (a compile error for a checked
// format string, fmt::format_error otherwise).
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <type_traits>

#include "hushval/opaque.h"

template <class T>
requires std::is_base_of_v<hushval::String, T>
struct fmt::formatter<T, char> : fmt::formatter<fmt::string_view, char> {
  // The mask itself rather than ToString(), which costs a call and a std::string
  // (a third of the time of "{}") and which a derived type may hide with its own.
  template <class FormatContext>
  auto format(const T&, FormatContext& ctx) const {
    constexpr std::string_view mask = hushval::internal::kMask;
    return fmt::formatter<fmt::string_view, char>::format(fmt::string_view(mask.data(), mask.size()), ctx);
  }
};
