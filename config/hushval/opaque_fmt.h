// hushval/opaque_fmt.h: {fmt} (and so spdlog) prints a String, or any type derived
// from it, exactly as it prints the plain mask with the same format options.
//
//   fmt::format("{}", s)              == "[REDACTED]"
//   fmt::format("{:?}", s)            == "\"[REDACTED]\""
//   fmt::format("{:>{}}|{}", s, 12, "app") == "  [REDACTED]|app"
//
// The options are {fmt}'s own for a string, read by its own string formatter:
// dynamic width and precision take their arguments as they do for a string, and
// options that a string refuses are refused alike (a compile error for a checked
// format string, fmt::format_error otherwise).
#pragma once

#include <fmt/format.h>

#include <string>
#include <type_traits>

#include "hushval/opaque.h"

template <class T>
  requires std::is_base_of_v<hushval::String, T>
struct fmt::formatter<T, char> : fmt::formatter<fmt::string_view, char> {
  template <class FormatContext>
  auto format(const T& s, FormatContext& ctx) const {
    // Through the base: a derived type's own ToString is not the mask's.
    const std::string mask = static_cast<const hushval::String&>(s).ToString();
    return fmt::formatter<fmt::string_view, char>::format(fmt::string_view(mask), ctx);
  }
};
