// hushval/opaque_fmt.h: {fmt} prints a String as its mask, for every spec.
// Included by hushval/opaque.h when {fmt} is available; spdlog uses it too.
//
//   fmt::format("{}", s)     == "[REDACTED]"
//   fmt::format("{:?}", s)   == "\"[REDACTED]\""
//   fmt::format("{:>12}", s) == "  [REDACTED]"
#pragma once

#include <fmt/format.h>

#include "hushval/opaque.h"
#include "hushval/opaque_spec.h"

template <>
struct fmt::formatter<hushval::String> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return spec_.Parse(ctx.begin(), ctx.end()); }

  template <class FormatContext>
  auto format(const hushval::String& s, FormatContext& ctx) const {
    const std::string text = spec_.Apply(spec_.source_literal() ? s.SourceString() : s.ToString());
    return std::copy(text.begin(), text.end(), ctx.out());
  }

 private:
  hushval::detail::MaskSpec spec_;
};
