// base/utf8.h: the UTF-8 operations the layers share (the formatter, the YAML writer).
//
//   base::utf8::Decode("\xE6\x97\xA5")   == {U'日', 3, true}
//   base::utf8::CountChars("a\xFF" "b")  == 3      // an invalid byte counts as one
//   base::utf8::FirstChars("日本", 1)     == "日"   // never cuts inside a character
//
// Decoding is strict: overlong forms, surrogates, values above U+10FFFF and
// truncated sequences are invalid. An invalid sequence always yields exactly one
// byte, so a scan over any input makes progress and sees every byte once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The layer lives inside namespace hushval: the installed libhushval.a carries
// what the verb layer uses of it. Code in this repository calls it base::.
namespace hushval::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kMaxCode = 0x10FFFF;

struct Decoded {
  char32_t code;     // the character, or the lone byte when !valid
  std::size_t size;  // bytes consumed: 1 to 4, always 1 when !valid
  bool valid;
};

// Decodes the character at the start of `s`, which must not be empty.
constexpr Decoded Decode(std::string_view s) noexcept {
  const auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  const Decoded invalid{lead, 1, false};

  // The lead byte fixes the length and, for a few leads, a narrower range for the
  // second byte; that range is what rules out overlong forms, surrogates and
  // values past U+10FFFF without decoding first.
  std::size_t size = 0;
  char32_t code = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() < size) return invalid;
  for (std::size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return invalid;
    code = (code << 6) | (next & 0x3F);
  }
  return {code, size, true};
}

// The number of characters in `s`, each invalid byte counting as one.
constexpr std::size_t CountChars(std::string_view s) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Decode(s.substr(i)).size;
  }
  return count;
}

// The longest prefix of `s` holding at most `n` characters.
constexpr std::string_view FirstChars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Decode(s.substr(i)).size;
  }
  return s.substr(0, i);
}

// Appends the encoding of `code`; a surrogate or a value past U+10FFFF is written
// as U+FFFD.
inline void Append(std::string& out, char32_t code) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > kMaxCode) code = kReplacement;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

}  // namespace hushval::base::utf8

namespace base = hushval::base;
