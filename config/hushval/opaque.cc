#include "hushval/opaque.h"

#include <ostream>
#include <string_view>

#include "verb/verb.h"

namespace hushval {
namespace {

constexpr std::string_view kMask = "[REDACTED]";

std::vector<std::uint8_t> MaskBytes() { return {kMask.begin(), kMask.end()}; }

}  // namespace

std::pair<std::vector<std::uint8_t>, std::error_code> String::MarshalText() const { return {MaskBytes(), {}}; }

std::pair<std::vector<std::uint8_t>, std::error_code> String::MarshalBinary() const { return {MaskBytes(), {}}; }

std::string String::ToString() const { return std::string(kMask); }

std::string String::SourceString() const {
  // Whatever the formatter writes for the plain mask with "%#v", computed once.
  static const std::string source = verb::Sprintf("%#v", kMask);
  return source;
}

bool operator==(const String& a, const String& b) noexcept {
  if (a.text_.size() != b.text_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.text_.size(); ++i) {
    diff |= static_cast<unsigned char>(a.text_[i] ^ b.text_[i]);
  }
  return diff == 0;
}

std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.ToString(); }

}  // namespace hushval
