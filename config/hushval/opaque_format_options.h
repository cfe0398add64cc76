// hushval/opaque_format_options.h: the reader of format options shared by the {fmt}
// and std::format integrations of String. Internal to the unit; include hushval/opaque.h instead.
//
// Options are read leniently, so that none can make formatting a String fail:
// [[fill]align][width][.precision][type], where type '?' asks for the source-literal
// form and any other character is ignored. Width and precision apply to the mask.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace hushval::detail {

class MaskOptions {
 public:
  // Reads the options in [it, end) and returns the position of their closing '}'.
  template <class It>
  constexpr It Parse(It it, It end) {
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    if (it != end && *it != '}') {
      auto next = it;
      ++next;
      if (next != end && is_align(static_cast<char>(*next))) {
        fill_ = static_cast<char>(*it);
        align_ = static_cast<char>(*next);
        it = ++next;
      } else if (is_align(static_cast<char>(*it))) {
        align_ = static_cast<char>(*it);
        ++it;
      }
    }
    it = ReadNumber(it, end, width_);
    if (it != end && *it == '.') it = ReadNumber(++it, end, precision_);
    int depth = 0;  // skip the rest, nested replacement fields included
    for (; it != end; ++it) {
      if (*it == '{') {
        ++depth;
      } else if (*it == '}') {
        if (depth == 0) break;
        --depth;
      } else if (*it == '?' && depth == 0) {
        source_literal_ = true;
      }
    }
    return it;
  }

  bool source_literal() const { return source_literal_; }

  // `text` (a mask rendering) cut to the precision and padded to the width.
  std::string Apply(std::string text) const {
    if (precision_ >= 0 && static_cast<std::size_t>(precision_) < text.size()) {
      text.resize(static_cast<std::size_t>(precision_));
    }
    if (width_ <= 0 || static_cast<std::size_t>(width_) <= text.size()) return text;
    const std::size_t pad = static_cast<std::size_t>(width_) - text.size();
    switch (align_) {
      case '>':
        return std::string(pad, fill_) + text;
      case '^':
        return std::string(pad / 2, fill_) + text + std::string(pad - pad / 2, fill_);
      default:
        return text + std::string(pad, fill_);
    }
  }

 private:
  // Widths beyond this are clamped: no options may exhaust memory.
  static constexpr int kMaxWidth = 1 << 16;

  template <class It>
  static constexpr It ReadNumber(It it, It end, int& out) {
    if (it == end || *it < '0' || *it > '9') return it;
    out = 0;
    for (; it != end && *it >= '0' && *it <= '9'; ++it) {
      out = out * 10 + (*it - '0');
      if (out > kMaxWidth) out = kMaxWidth;
    }
    return it;
  }

  char fill_ = ' ';
  char align_ = '<';
  int width_ = -1;
  int precision_ = -1;
  bool source_literal_ = false;
};

}  // namespace hushval::detail
