// hushval/opaque_fmt.h: {fmt} prints a String as its mask, whatever the format options.
// Included by hushval/opaque.h when {fmt} is available; spdlog uses it too.
//
//   fmt::format("{}", s)     == "[REDACTED]"
//   fmt::format("{:?}", s)   == "\"[REDACTED]\""
//   fmt::format("{:>12}", s) == "  [REDACTED]"
#pragma once

#include <fmt/format.h>

#include "hushval/opaque.h"
#include "hushval/opaque_format_options.h"

template <>
struct fmt::formatter<hushval::String> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    plain_ = ctx.begin() == ctx.end() || *ctx.begin() == '}';
    return plain_ ? ctx.begin() : options_.Parse(ctx.begin(), ctx.end());
  }

  template <class FormatContext>
  auto format(const hushval::String& s, FormatContext& ctx) const {
    // "{}", with no options, is by far the most common: it needs no padding or cutting.
    if (plain_) return Write(s.ToString(), ctx);
    return Write(options_.Apply(options_.source_literal() ? s.SourceString() : s.ToString()), ctx);
  }

 private:
  // Through {fmt}'s own string writer, which copies in one piece.
  template <class FormatContext>
  static auto Write(const std::string& text, FormatContext& ctx) {
    return fmt::formatter<fmt::string_view>().format(fmt::string_view(text), ctx);
  }

  hushval::detail::MaskOptions options_;
  bool plain_ = true;
};
