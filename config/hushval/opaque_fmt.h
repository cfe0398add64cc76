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
//
// With {fmt} 9 (and earlier), which prints a type convertible to fmt::string_view
// as that string, a String converts implicitly to fmt::string_view, giving the
// mask: {fmt} then takes it for a string argument, with none of the cost of a
// formatter of one's own. Comparing a String with a fmt::string_view would compare
// the mask, so it does not compile. What needs a formatter of String itself does
// not compile either: fmt::styled(s, ...), and a compiled format string with
// options for it (FMT_COMPILE("{:>12}"); FMT_COMPILE("{}") gives the mask). A
// later {fmt} gets a formatter on top of its string formatter instead.
#pragma once

#include <fmt/format.h>

#if FMT_VERSION < 100000

#include <compare>

#include "hushval/opaque.h"

template <>
inline constexpr bool hushval::internal::kMaskView<fmt::string_view> = true;

namespace hushval {
bool operator==(const String&, fmt::string_view) = delete;
std::strong_ordering operator<=>(const String&, fmt::string_view) = delete;
}  // namespace hushval

#else

#include <string_view>
#include <type_traits>

#include "hushval/opaque.h"

template <class T>
requires std::is_base_of_v<hushval::String, T>
struct fmt::formatter<T, char> : fmt::formatter<fmt::string_view, char> {
  // The mask itself rather than ToString(), which costs a call and a std::string
  // and which a derived type may hide with its own.
  template <class FormatContext>
  auto format(const T&, FormatContext& ctx) const {
    constexpr std::string_view mask = hushval::internal::kMask;
    return fmt::formatter<fmt::string_view, char>::format(fmt::string_view(mask.data(), mask.size()), ctx);
  }
};

#endif
