#include "verb/internal/printable.h"

#include <algorithm>

namespace hushval::verb::internal {

bool IsPrintable(char32_t code) noexcept {
  if (code < 0x80) return code >= 0x20 && code < 0x7F;
  const Range* begin = kPrintable;
  const Range* end = begin + kPrintableCount;
  // The first range that ends at or after `code`; printable when it also starts
  // at or before it.
  const Range* it = std::lower_bound(begin, end, code, [](const Range& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= code;
}

}  // namespace hushval::verb::internal
