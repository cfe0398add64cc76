// hushval/opaque_std_format.h: std::format prints a String as its mask, whatever the
// format options. Included by hushval/opaque.h where the standard library has <format>.
#pragma once

#include <algorithm>
#include <format>

#include "hushval/opaque.h"
#include "hushval/opaque_format_options.h"

template <class CharT>
struct std::formatter<hushval::String, CharT> {
  constexpr auto parse(std::basic_format_parse_context<CharT>& ctx) { return options_.Parse(ctx.begin(), ctx.end()); }

  template <class FormatContext>
  auto format(const hushval::String& s, FormatContext& ctx) const {
    const std::string text = options_.Apply(options_.source_literal() ? s.SourceString() : s.ToString());
    return std::copy(text.begin(), text.end(), ctx.out());
  }

 private:
  hushval::detail::MaskOptions options_;
};
