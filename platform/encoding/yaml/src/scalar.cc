#include "yaml/scalar.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace yaml {
namespace {

namespace utf8 = base::utf8;

// Characters a single-quoted scalar cannot carry as they are.
bool NeedsEscape(char32_t c) {
  return (c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         c == 0xFEFF || c == 0xFFFE || c == 0xFFFF;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

// Words a reader may resolve to null, a boolean, infinity or NaN, or a YAML 1.1 merge
// or value key.
bool IsReservedWord(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kWords = {"~",  "null", "true", "false", "yes", "no",
                                                              "on", "off",  "y",    "n",     "<<",  "="};
  std::string_view unsigned_text = text;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) unsigned_text.remove_prefix(1);
  if (EqualsIgnoringCase(unsigned_text, ".inf") || EqualsIgnoringCase(text, ".nan")) return true;
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return EqualsIgnoringCase(text, w); });
}

// A digit, or a sign or "." before a digit, may start an integer, a float, a
// sexagesimal number or a timestamp under some schema.
bool BeginsLikeNumber(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && IsDigit(text[i]);
}

bool BeginsWithIndicator(std::string_view text) {
  static constexpr std::string_view kAlways = "[]{},#&*!|>'\"%@`";
  if (text.starts_with("---") || text.starts_with("...")) return true;  // document markers
  const char first = text.front();
  if (kAlways.find(first) != std::string_view::npos) return true;
  if (first == '-' || first == '?' || first == ':') return text.size() == 1 || IsBlank(text[1]);
  return false;
}

bool CanBePlain(std::string_view text) {
  if (text.empty() || IsBlank(text.front()) || IsBlank(text.back())) return false;
  if (text.find('\t') != std::string_view::npos) return false;
  if (BeginsWithIndicator(text) || IsReservedWord(text) || BeginsLikeNumber(text)) return false;
  if (text.back() == ':' || text.find(": ") != std::string_view::npos) return false;
  return text.find(" #") == std::string_view::npos;
}

// A plain text that yaml-cpp would write as it is wherever it stands: printable
// ASCII (non-ASCII text may be escaped, by the emitter's settings), no flow
// indicator (quoted inside a flow collection), and not so long that a map key
// takes the long "? " form. yaml-cpp's own check of a plain string runs its
// regular expressions at every character, which costs more than the rest of
// writing a small record.
bool WritesAsItIs(std::string_view text) {
  constexpr std::size_t kLongestSimpleKey = 1024;
  return text.size() <= kLongestSimpleKey && std::all_of(text.begin(), text.end(), [](char c) {
           return c >= 0x20 && c < 0x7F && c != ',' && c != '[' && c != ']' && c != '{' && c != '}';
         });
}

// Text placed like any scalar and written as it is (see the specialization below).
struct Verbatim {
  std::string_view text;
};

}  // namespace
}  // namespace yaml

namespace YAML {

// yaml-cpp's WriteIntegralType places a value like any scalar, then writes what the
// value streams through a std::stringstream of its own: a stream, a locale and a
// string for every scalar, more than the rest of writing a small record costs. This
// one does the same placing and writes the text straight to the output.
template <>
Emitter& Emitter::WriteIntegralType(yaml::Verbatim value) {
  if (!good()) return *this;
  PrepareNode(EmitterNodeType::Scalar);
  m_stream.write(value.text.data(), value.text.size());
  StartedScalar();
  return *this;
}

}  // namespace YAML

namespace yaml {

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded c = utf8::Decode(text.substr(i));
    if (c.valid) {
      out.append(text, i, c.size);
    } else {
      utf8::Append(out, utf8::kReplacement);
    }
    i += c.size;
  }
  return out;
}

ScalarStyle ChooseScalarStyle(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Decoded c = utf8::Decode(text.substr(i));
    if (c.valid && NeedsEscape(c.code)) return ScalarStyle::kDoubleQuoted;  // a bad byte reads as U+FFFD
    i += c.size;
  }
  return CanBePlain(text) ? ScalarStyle::kPlain : ScalarStyle::kSingleQuoted;
}

void WriteString(YAML::Emitter& out, std::string_view text) {
  const std::string valid = ToValidUtf8(text);
  switch (ChooseScalarStyle(valid)) {
    case ScalarStyle::kPlain:
      if (WritesAsItIs(valid)) return static_cast<void>(out.WriteIntegralType(Verbatim{valid}));
      break;  // the emitter's automatic choice is plain for every text CanBePlain accepts
    case ScalarStyle::kSingleQuoted:
      out << YAML::SingleQuoted;
      break;
    case ScalarStyle::kDoubleQuoted:
      out << YAML::DoubleQuoted;
      break;
  }
  out << valid;
}

}  // namespace yaml
