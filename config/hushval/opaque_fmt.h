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
  using Base = fmt::formatter<fmt::string_view, char>;

  // "{}" has no options: the mask is copied as it is ({fmt}'s own plain write),
  // past the string formatter's handling of options, kept out of line so that
  // "{}" does not pay for its frame either (together a fifth of the call).
  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    plain_ = NoOptions(ctx.begin(), ctx.end());
    return plain_ ? ctx.begin() : ParseOptions(ctx);
  }
  // A range of Strings asks for the quoted form.
  constexpr void set_debug_format() {
    plain_ = false;
    Base::set_debug_format();
  }

  // The mask itself rather than ToString(), which costs a call and a std::string
  // (a third of the time of "{}") and which a derived type may hide with its own.
  template <class FormatContext>
  auto format(const T&, FormatContext& ctx) const {
    if (plain_) return fmt::detail::write<char>(ctx.out(), Mask());
    return FormatWithOptions(ctx);
  }

 private:
  // Whether the options end as soon as they begin: "}" is the end of "{}" or
  // "{:}" unless an alignment follows, which makes it the fill ("{:}>12}").
  static constexpr bool NoOptions(const char* begin, const char* end) {
    if (begin == end) return true;
    if (*begin != '}') return false;
    return end - begin < 2 || (begin[1] != '<' && begin[1] != '>' && begin[1] != '^');
  }
  static constexpr fmt::string_view Mask() {
    return fmt::string_view(hushval::internal::kMask.data(), hushval::internal::kMask.size());
  }
  template <class ParseContext>
  [[gnu::noinline]] constexpr auto ParseOptions(ParseContext& ctx) {
    return Base::parse(ctx);
  }
  template <class FormatContext>
  [[gnu::noinline]] auto FormatWithOptions(FormatContext& ctx) const {
    return Base::format(Mask(), ctx);
  }

  bool plain_ = false;  // parsed from "{}"
};
