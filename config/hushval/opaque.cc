#include "hushval/opaque.h"

#include <cstring>
#include <ostream>
#include <string_view>

#include "verb/verb.h"

namespace hushval {
namespace {

constexpr std::string_view kMask = internal::kMask;

std::vector<std::uint8_t> MaskBytes() { return {kMask.begin(), kMask.end()}; }

// The mask's bytes with the empty error, moved into the pair (a bare {} for the
// error would leave std::pair only its copying constructor). The empty error is
// made once: each default-constructed std::error_code asks the library for the
// system category.
std::pair<std::vector<std::uint8_t>, std::error_code> MaskResult() {
  static const std::error_code none;
  return {MaskBytes(), none};
}

}  // namespace

namespace internal {

void WipeLong(void* data, std::size_t size) noexcept {
#if defined(__GLIBC__)
  explicit_bzero(data, size);
#else
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  while (size-- > 0) *p++ = 0;
#endif
}

}  // namespace internal

std::pair<std::vector<std::uint8_t>, std::error_code> String::MarshalText() const { return MaskResult(); }

std::pair<std::vector<std::uint8_t>, std::error_code> String::MarshalBinary() const { return MaskResult(); }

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
    diff |= static_cast<unsigned char>(a.text_.data()[i] ^ b.text_.data()[i]);
  }
  return diff == 0;
}

std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.ToString(); }

}  // namespace hushval
