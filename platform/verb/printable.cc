#include "verb/printable.h"

#include <algorithm>

namespace hushval::verb {

bool IsPrintable(char32_t code) noexcept {
  if (code < 0x80) return code >= 0x20 && code < 0x7F;
  using printable_detail::Range;
  const Range* begin = printable_detail::kPrintable;
  const Range* end = begin + printable_detail::kPrintableCount;
  // The first range that ends at or after `code`; printable when it also starts
  // at or before it.
  const Range* it = std::lower_bound(begin, end, code, [](const Range& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= code;
}

}  // namespace hushval::verb
