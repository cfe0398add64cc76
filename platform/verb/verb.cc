/*
 * Expands printf-style format strings over type-erased arguments. Format walks the string, reads
 * flags, width, precision and verb into a fresh Spec for each placeholder, and hands it with the
 * next argument to FormatArg, which picks a formatter by the argument's kind. The formatters
 * append to one output string and leave the width to Pad; numbers put in their zeros beforehand,
 * since those belong after the sign. A verb that does not fit, a missing argument or a surplus one
 * becomes text in the result, not an error.
 */
#include "verb/verb.h"

#include <charconv>
#include <cstdio>

namespace verb {
namespace {

// A width or precision of -1 means that none was given. For precision this differs from 0, which
// cuts a string to nothing.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

constexpr char kHexLower[] = "0123456789abcdef";

// Width is a minimum counted in bytes: a longer body is written whole. A minus flag wins over
// zero, so zeros are never added on the right.
void Pad(std::string& out, std::string_view body, const Spec& spec) {
  const std::size_t width = spec.width < 0 ? 0 : static_cast<std::size_t>(spec.width);
  if (body.size() >= width) {
    out += body;
    return;
  }
  const std::size_t fill = width - body.size();
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, spec.zero ? '0' : ' ');
    out += body;
  }
}

// With sharp alone the prefix comes once, with space as well it comes before each byte: "hi" gives
// "0x6869" for "%#x" and "0x68 0x69" for "% #x".
std::string Hex(std::string_view bytes, const Spec& spec, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : kHexLower;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spec.space && i > 0) out += ' ';
    if (spec.sharp && (spec.space || i == 0)) out += upper ? "0X" : "0x";
    // Where char is signed, a byte of 0x80 or more would be negative and index outside the digits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string_view Truncate(std::string_view s, int precision) {
  // The sign is tested before the cast, which would turn -1 into a huge size.
  if (precision < 0 || static_cast<std::size_t>(precision) >= s.size()) return s;
  return s.substr(0, static_cast<std::size_t>(precision));
}

void BadVerb(std::string& out, const Spec& spec, const Arg& arg, std::string_view shown) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += arg.type_name();
  out += '=';
  out += shown;
  out += ')';
}

// Formats a plain string with one verb.
void FormatString(std::string& out, std::string_view s, const Spec& spec, const Arg& arg) {
  switch (spec.verb) {
    case 'v':
    case 's':
      Pad(out, Truncate(s, spec.precision), spec);
      return;
    case 'q':
      Pad(out, Quote(Truncate(s, spec.precision)), spec);
      return;
    case 'x':
    case 'X':
      // Precision counts input bytes, not hex digits: "%.1x" of "hi" writes "68".
      Pad(out, Hex(Truncate(s, spec.precision), spec, spec.verb == 'X'), spec);
      return;
    default:
      BadVerb(out, spec, arg, s);
  }
}

std::string IntText(unsigned long long magnitude, bool negative, const Spec& spec, int base, bool upper) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, end);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A minus sign comes first, then the plus flag, which overrides space.
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  if (spec.sharp && base == 16) sign += upper ? "0X" : "0x";
  // Zeros go between sign and digits: -42 with "%06d" gets three and becomes "-00042". The result
  // then fills the width, so Pad adds nothing in front of the sign.
  if (spec.zero && !spec.minus && spec.width > 0) {
    const auto want = static_cast<std::size_t>(spec.width);
    if (digits.size() + sign.size() < want) digits.insert(0, want - digits.size() - sign.size(), '0');
  }
  return sign + digits;
}

void FormatInteger(std::string& out, unsigned long long magnitude, bool negative, const Spec& spec,
                   const Arg& arg) {
  int base = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      upper = true;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      // The default Spec shows the value in plain decimal, free of the rejected placeholder's
      // flags and width.
      BadVerb(out, spec, arg, IntText(magnitude, negative, Spec{}, 10, false));
      return;
  }
  Pad(out, IntText(magnitude, negative, spec, base, upper), spec);
}

void FormatFloat(std::string& out, double value, const Spec& spec, const Arg& arg) {
  char conv = spec.verb;
  if (conv == 'v') conv = 'g';
  if (conv != 'f' && conv != 'F' && conv != 'e' && conv != 'E' && conv != 'g' && conv != 'G') {
    // The retry needs an accepted verb: with the original one this branch would call itself
    // without end.
    Spec plain;
    plain.verb = 'g';
    std::string shown;
    FormatFloat(shown, value, plain, arg);
    BadVerb(out, spec, arg, shown);
    return;
  }
  // Width, minus and zero stay out of the pattern, because the code below applies them: "%+08.2f"
  // becomes "%+.2f".
  std::string pattern = "%";
  if (spec.plus) pattern += '+';
  if (spec.space) pattern += ' ';
  if (spec.sharp) pattern += '#';
  if (spec.precision >= 0) pattern += "." + std::to_string(spec.precision);
  pattern += conv;
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, pattern.c_str(), value);
  // snprintf returns the length the full text would have had, even when it was cut, so the length
  // is capped to what buf holds. A negative return means failure and gives an empty text.
  std::string text(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  if (spec.zero && !spec.minus && spec.width > 0 && text.size() < static_cast<std::size_t>(spec.width)) {
    // Skips a leading sign or space, so that -3.14 with "%08.2f" becomes "-0003.14".
    const std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+' || text[0] == ' ')) ? 1 : 0;
    text.insert(at, static_cast<std::size_t>(spec.width) - text.size(), '0');
  }
  Pad(out, text, spec);
}

std::string BytesSource(std::span<const std::uint8_t> bytes) {
  std::string out = "{";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += "0x";
    out += kHexLower[bytes[i] >> 4];
    out += kHexLower[bytes[i] & 0xF];
  }
  out += '}';
  return out;
}

// The accessors read members of a union, so each may be called only under the kind that it belongs
// to.
void FormatArg(std::string& out, const Spec& spec, const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::kHooked:
      if (spec.verb == 'v' && spec.sharp) {
        // Without a source hook, the quoted text stands in. The temporary strings live until the
        // call ends, which is long enough for the views passed on.
        Pad(out, arg.HasSource() ? arg.SourceText() : Quote(arg.Text()), spec);
      } else {
        FormatString(out, arg.Text(), spec, arg);
      }
      return;
    case Arg::Kind::kString:
      if (spec.verb == 'v' && spec.sharp) {
        Pad(out, Quote(arg.as_string()), spec);
      } else {
        FormatString(out, arg.as_string(), spec, arg);
      }
      return;
    case Arg::Kind::kBytes: {
      const auto bytes = arg.as_bytes();
      if (spec.verb == 'v' && spec.sharp) {
        Pad(out, BytesSource(bytes), spec);
        return;
      }
      // Views the bytes as characters without copying, for the string verbs; plain %v lists them
      // in decimal instead, so bytes 1 and 2 give "[1 2]".
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (spec.verb == 'v') {
        std::string list = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          if (i > 0) list += ' ';
          list += std::to_string(bytes[i]);
        }
        list += ']';
        Pad(out, list, spec);
        return;
      }
      FormatString(out, text, spec, arg);
      return;
    }
    case Arg::Kind::kBool:
      if (spec.verb == 'v' || spec.verb == 't') {
        Pad(out, arg.as_bool() ? "true" : "false", spec);
      } else {
        BadVerb(out, spec, arg, arg.as_bool() ? "true" : "false");
      }
      return;
    case Arg::Kind::kInt: {
      const long long v = arg.as_int();
      const bool negative = v < 0;
      // Negating the lowest long long would overflow. Unsigned subtraction wraps instead and gives
      // its magnitude, 9223372036854775808.
      const unsigned long long magnitude =
          negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
      FormatInteger(out, magnitude, negative, spec, arg);
      return;
    }
    case Arg::Kind::kUint:
      FormatInteger(out, arg.as_uint(), false, spec, arg);
      return;
    case Arg::Kind::kFloat:
      FormatFloat(out, arg.as_float(), spec, arg);
      return;
    case Arg::Kind::kUnsupported:
      BadVerb(out, spec, arg, "?");
      return;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at `i`; caps it so that absurd widths cannot exhaust memory.
int ReadNumber(std::string_view format, std::size_t& i) {
  constexpr int kMax = 1 << 16;
  int n = 0;
  while (i < format.size() && IsDigit(format[i])) {
    // Capping at every step keeps the product within int, at most 655369. Digits past the cap are
    // still consumed, so they are not taken for the verb.
    n = std::min(kMax, n * 10 + (format[i] - '0'));
    ++i;
  }
  return n;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Decode one UTF-8 sequence; an invalid byte is escaped on its own.
    std::size_t len = 0;
    // The lead byte gives the length and the top bits, and each continuation byte adds six: 0xC3
    // 0xA9 starts as 3 and ends as 0xE9.
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A length of 0 marks a byte that cannot start a sequence. The size check keeps the loop from
    // reading past the end of a cut sequence.
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid && len > 1) {
      // Overlong means more bytes than the code point needs: 0xC0 0xAF decodes to 0x2F, which fits
      // in one byte.
      const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
      const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
      if (overlong || surrogate || cp > 0x10FFFF) valid = false;
    }
    if (!valid) {
      out += "\\x";
      out += kHexLower[c >> 4];
      out += kHexLower[c & 0xF];
      // Moves on by one byte whatever length the lead byte claimed, so a valid character right
      // after it is still read: 0xE2 followed by "A" gives "\xe2A".
      ++i;
      continue;
    }
    if (len == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHexLower[c >> 4];
            out += kHexLower[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD) {
      // C1 controls and the soft hyphen do not stand bare.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument. Only a placeholder that formats one advances it, so "%%"
  // leaves it alone.
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    Spec spec;
    // Takes flags in any order, repeats included. A leading 0 is taken here, so in "%08d" the
    // width is read as 8.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else break;
    }
    if (i < format.size() && IsDigit(format[i])) spec.width = ReadNumber(format, i);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot with no digits after it gives precision 0.
      spec.precision = ReadNumber(format, i);
    }
    if (i >= format.size()) {
      // The format ended inside a placeholder: "100%" yields "100%!(NOVERB)". Unused arguments are
      // still reported below.
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    FormatArg(out, spec, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name();
      out += '=';
      // A default Spec prints each surplus argument as %v would.
      Spec plain;
      FormatArg(out, plain, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace verb
