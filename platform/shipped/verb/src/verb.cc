#include "verb/verb.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "base/utf8.h"
#include "verb/internal/escape.h"
#include "verb/internal/printable.h"

namespace hushval::verb {
namespace {

namespace utf8 = base::utf8;

// Widths and precisions above this are refused: they could only ask for absurd
// amounts of memory.
constexpr int kMaxNumber = 1'000'000;

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// One verb of a format string with its flags, width and precision.
struct Conversion {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;      // -1: none given
  int precision = -1;  // -1: none given
  char32_t verb = 'v';
  std::string_view verb_text = "v";  // as written, for error reports

  bool IsSourceForm() const { return verb == 'v' && sharp; }
  // "%s" or "%v" with nothing that changes the text.
  bool IsPlainText() const { return (verb == 's' || verb == 'v') && !sharp && width < 0 && precision < 0; }
  bool PadsWithZeros() const { return zero && !minus && width > 0; }
};

void PadSlow(std::string& out, std::size_t start, const Conversion& conversion) {
  const auto width = static_cast<std::size_t>(conversion.width);
  // No character takes more than four bytes: a long text needs no counting.
  if (out.size() - start >= 4 * width) return;
  const std::size_t written = utf8::CountChars(std::string_view(out).substr(start));
  if (written >= width) return;
  if (conversion.minus) {
    out.append(width - written, ' ');
  } else {
    out.insert(start, width - written, ' ');
  }
}

// Pads what was appended since `start` with blanks up to the width, counting
// characters rather than bytes.
inline void PadFrom(std::string& out, std::size_t start, const Conversion& conversion) {
  if (conversion.width > 0) PadSlow(out, start, conversion);
}

// "%!<verb>(<type>=": the caller appends the value and ")".
void OpenBadVerb(std::string& out, const Conversion& conversion, std::string_view type) {
  out += "%!";
  out += conversion.verb_text;
  out += '(';
  out += type;
  out += '=';
}

void AppendBadVerb(std::string& out, const Conversion& conversion, std::string_view type, std::string_view value) {
  OpenBadVerb(out, conversion, type);
  out += value;
  out += ')';
}

// ---- Text

void AppendHex(std::string& out, std::string_view bytes, const Conversion& conversion) {
  const bool upper = conversion.verb == 'X';
  const char* digits = upper ? kUpperHex : kLowerHex;
  if (!conversion.space && !conversion.sharp) {  // the usual case: digits only, written in place
    const std::size_t at = out.size();
    out.resize(at + 2 * bytes.size());
    char* next = out.data() + at;
    for (const char c : bytes) {
      const auto byte = static_cast<unsigned char>(c);
      *next++ = digits[byte >> 4];
      *next++ = digits[byte & 0xF];
    }
    return;
  }
  const std::string_view prefix = upper ? "0X" : "0x";
  const std::size_t per_byte = 2 + (conversion.space ? 1 : 0) + (conversion.space && conversion.sharp ? 2 : 0);
  out.reserve(out.size() + bytes.size() * per_byte + (conversion.sharp ? 2 : 0));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (conversion.space && i > 0) out += ' ';
    if (conversion.sharp && (conversion.space || i == 0)) out += prefix;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
}

// Formats `text` with a verb for text; false, writing nothing, when the verb is
// not one. A precision limits the input: whole characters, or bytes for hex.
bool AppendText(std::string& out, std::string_view text, const Conversion& conversion) {
  const auto limit = static_cast<std::size_t>(conversion.precision);
  const bool limited = conversion.precision >= 0;
  const std::size_t start = out.size();
  switch (conversion.verb) {
    case 's':
    case 'v':
    case 'q': {
      const std::string_view shown = limited ? utf8::FirstChars(text, limit) : text;
      if (conversion.verb == 'q' || conversion.IsSourceForm()) {
        internal::AppendQuoted(out, shown, conversion.plus && conversion.verb == 'q');
      } else {
        out += shown;
      }
      break;
    }
    case 'x':
    case 'X':
      AppendHex(out, limited ? text.substr(0, limit) : text, conversion);
      break;
    default:
      return false;
  }
  PadFrom(out, start, conversion);
  return true;
}

// ---- Values with hooks

// Calls one hook; false when it threw. Its message is not shown: the exception
// of a type that hides its value could carry that value.
bool CallHook(const Arg& arg, bool source, std::string& text) {
  try {
    text = source ? arg.SourceText() : arg.Text();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void FormatHooked(std::string& out, const Conversion& conversion, const Arg& arg) {
  const bool source = conversion.IsSourceForm() && arg.HasSource();
  std::string text;
  if (!CallHook(arg, source, text)) {
    AppendBadVerb(out, conversion, arg.type_name(), source ? "PANIC in SourceString" : "PANIC in ToString");
    return;
  }
  if (source) {
    const std::size_t start = out.size();
    out += text;
    PadFrom(out, start, conversion);
    return;
  }
  if (!AppendText(out, text, conversion)) AppendBadVerb(out, conversion, arg.type_name(), text);
}

// ---- Byte sequences

void AppendByteList(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, bytes[i]).ptr;
    out.append(digits, end);
  }
  out += ']';
}

void AppendByteSource(std::string& out, std::span<const std::uint8_t> bytes) {
  out += '{';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += "0x";
    out += kLowerHex[bytes[i] >> 4];
    out += kLowerHex[bytes[i] & 0xF];
  }
  out += '}';
}

void FormatBytes(std::string& out, const Conversion& conversion, const Arg& arg) {
  const std::span<const std::uint8_t> bytes = arg.as_bytes();
  const std::size_t start = out.size();
  if (conversion.IsSourceForm()) {
    AppendByteSource(out, bytes);
  } else if (conversion.verb == 'v' || conversion.verb == 'd') {
    AppendByteList(out, bytes);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (AppendText(out, text, conversion)) return;
    OpenBadVerb(out, conversion, arg.type_name());
    AppendByteList(out, bytes);
    out += ')';
    return;
  }
  PadFrom(out, start, conversion);
}

// ---- Integers

// std::to_chars writes lowercase hex digits.
constexpr char UpperHexDigit(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

struct Integer {
  unsigned long long magnitude;
  bool negative;

  // The value as a character: U+FFFD when it cannot be one.
  char32_t Code() const {
    return negative || magnitude > utf8::kMaxCode ? utf8::kReplacement : static_cast<char32_t>(magnitude);
  }
};

// Sign, prefix, zeros and digits. Zeros come from the precision (least number of
// digits) or, with the '0' flag and no precision, from the width.
void AppendNumber(std::string& out, const Conversion& conversion, Integer value, int base, std::string_view prefix) {
  // Sign, prefix and digits are laid out in one buffer, so that the common case
  // is a single append.
  char text[3 + 64];  // sign, "0x", a 64-bit value in base 2
  std::size_t head = 0;
  const char sign = value.negative ? '-' : conversion.plus ? '+' : conversion.space ? ' ' : '\0';
  if (sign != '\0') text[head++] = sign;
  for (char c : prefix) text[head++] = c;

  char* const digits = text + head;
  char* const end = text + sizeof text;
  std::size_t count = 0;
  if (value.magnitude != 0 || conversion.precision != 0) {
    // The base-10 overload is the fast one.
    const auto result = base == 10 ? std::to_chars(digits, end, value.magnitude)
                                   : std::to_chars(digits, end, value.magnitude, base);
    count = static_cast<std::size_t>(result.ptr - digits);
  }
  if (conversion.verb == 'X') {
    for (std::size_t i = 0; i < count; ++i) digits[i] = UpperHexDigit(digits[i]);
  }

  std::size_t least_digits = conversion.precision > 0 ? static_cast<std::size_t>(conversion.precision) : 0;
  if (conversion.precision < 0 && conversion.PadsWithZeros()) {
    const auto width = static_cast<std::size_t>(conversion.width);
    least_digits = width > head ? width - head : 0;
  }
  std::size_t zeros = least_digits > count ? least_digits - count : 0;
  // "%#o" asks only that the number begin with 0.
  if (conversion.verb == 'o' && conversion.sharp && zeros == 0 && (count == 0 || digits[0] != '0')) zeros = 1;

  const std::size_t start = out.size();
  if (zeros == 0) {
    out.append(text, head + count);
  } else {
    out.append(text, head);
    out.append(zeros, '0');
    out.append(digits, count);
  }
  PadFrom(out, start, conversion);
}

void AppendUnicode(std::string& out, const Conversion& conversion, Integer value) {
  // A negative value shows as its two's complement, as a cast to unsigned would.
  const unsigned long long code = value.negative ? 0ULL - value.magnitude : value.magnitude;
  char digits[16];
  const char* const end = std::to_chars(digits, digits + sizeof digits, code, 16).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  const std::size_t start = out.size();
  out += "U+";
  if (count < 4) out.append(4 - count, '0');
  for (std::size_t i = 0; i < count; ++i) out += UpperHexDigit(digits[i]);
  if (conversion.sharp && code <= utf8::kMaxCode && internal::IsPrintable(static_cast<char32_t>(code))) {
    out += " '";
    utf8::Append(out, static_cast<char32_t>(code));
    out += '\'';
  }
  PadFrom(out, start, conversion);
}

void FormatInteger(std::string& out, const Conversion& conversion, Integer value, const Arg& arg) {
  const bool sharp = conversion.sharp;
  switch (conversion.verb) {
    case 'd':
    case 'v':
      AppendNumber(out, conversion, value, 10, "");
      return;
    case 'b':
      AppendNumber(out, conversion, value, 2, sharp ? "0b" : "");
      return;
    case 'o':
      AppendNumber(out, conversion, value, 8, "");
      return;
    case 'O':
      AppendNumber(out, conversion, value, 8, "0o");
      return;
    case 'x':
      AppendNumber(out, conversion, value, 16, sharp ? "0x" : "");
      return;
    case 'X':
      AppendNumber(out, conversion, value, 16, sharp ? "0X" : "");
      return;
    case 'c': {
      const std::size_t start = out.size();
      utf8::Append(out, value.Code());
      PadFrom(out, start, conversion);
      return;
    }
    case 'q': {
      const std::size_t start = out.size();
      internal::AppendQuotedChar(out, value.Code(), conversion.plus);
      PadFrom(out, start, conversion);
      return;
    }
    case 'U':
      AppendUnicode(out, conversion, value);
      return;
    default:
      OpenBadVerb(out, conversion, arg.type_name());
      AppendNumber(out, Conversion{}, value, 10, "");
      out += ')';
  }
}

// ---- Floating point

// Appends what std::to_chars writes for `value` and `options`, given room for
// `bound` characters. The bounds below are always enough; should one ever fall
// short, the output says so instead of showing a cut number.
template <class Value, class... Options>
void AppendToChars(std::string& out, std::size_t bound, Value value, Options... options) {
  char local[512];
  if (bound <= sizeof local) {
    const auto result = std::to_chars(local, local + sizeof local, value, options...);
    if (result.ec == std::errc()) {
      out.append(local, result.ptr);
    } else {
      out += "%!(BADPREC)";
    }
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + bound);
  const auto result = std::to_chars(out.data() + at, out.data() + out.size(), value, options...);
  if (result.ec == std::errc()) {
    out.resize(static_cast<std::size_t>(result.ptr - out.data()));
  } else {
    out.resize(at);
    out += "%!(BADPREC)";
  }
}

// The shortest text that reads back as `magnitude` (not negative, finite): exponent
// form when the exponent is below -4 or at least 6, plain digits otherwise.
void AppendShortest(std::string& out, double magnitude, bool single) {
  char scientific[48];
  const auto result = single ? std::to_chars(scientific, scientific + sizeof scientific, static_cast<float>(magnitude),
                                             std::chars_format::scientific)
                             : std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                             std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<std::size_t>(result.ptr - scientific));
  const std::string_view exponent_text = text.substr(text.find('e') + 1);
  int exponent = 0;
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0), exponent_text.data() + exponent_text.size(),
                  exponent);
  if (exponent < -4 || exponent >= 6) {
    out += text;
  } else if (single) {
    AppendToChars(out, 48, static_cast<float>(magnitude), std::chars_format::fixed);
  } else {
    AppendToChars(out, 48, magnitude, std::chars_format::fixed);
  }
}

// Infinities always carry their sign ("+Inf"), not-a-number only when a flag
// asks for one; neither is padded with zeros.
void AppendSpecialFloat(std::string& out, const Conversion& conversion, double value) {
  const std::size_t start = out.size();
  if (std::isnan(value)) {
    if (conversion.plus)
      out += '+';
    else if (conversion.space)
      out += ' ';
    out += "NaN";
  } else {
    out += std::signbit(value) ? '-' : (conversion.space && !conversion.plus) ? ' ' : '+';
    out += "Inf";
  }
  PadFrom(out, start, conversion);
}

// `conversion.verb` must be one of v g G e E f F.
void AppendFloat(std::string& out, const Conversion& conversion, double value, bool single) {
  if (!std::isfinite(value)) {
    AppendSpecialFloat(out, conversion, value);
    return;
  }
  const std::size_t start = out.size();
  if (std::signbit(value)) {
    out += '-';
  } else if (conversion.plus) {
    out += '+';
  } else if (conversion.space) {
    out += ' ';
  }
  const std::size_t digits_start = out.size();
  const double magnitude = std::fabs(value);
  // Room for the 309 integer digits of the largest double, the point, the
  // exponent and the requested digits.
  const std::size_t bound = 330 + static_cast<std::size_t>(conversion.precision < 0 ? 0 : conversion.precision);
  const int precision = conversion.precision < 0 ? 6 : conversion.precision;
  switch (conversion.verb) {
    case 'e':
    case 'E':
      AppendToChars(out, bound, magnitude, std::chars_format::scientific, precision);
      break;
    case 'f':
    case 'F':
      AppendToChars(out, bound, magnitude, std::chars_format::fixed, precision);
      break;
    default:  // v g G; with a precision, %v is %g
      if (conversion.precision < 0) {
        AppendShortest(out, magnitude, single);
      } else {
        AppendToChars(out, bound, magnitude, std::chars_format::general, precision);
      }
  }
  if (conversion.verb == 'E' || conversion.verb == 'G') {
    for (std::size_t i = digits_start; i < out.size(); ++i) {
      if (out[i] == 'e') out[i] = 'E';
    }
  }
  if (conversion.PadsWithZeros()) {
    const std::size_t length = out.size() - start;
    const auto width = static_cast<std::size_t>(conversion.width);
    if (length < width) out.insert(digits_start, width - length, '0');
  }
  PadFrom(out, start, conversion);
}

void FormatFloat(std::string& out, const Conversion& conversion, const Arg& arg) {
  switch (conversion.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      AppendFloat(out, conversion, arg.as_float(), arg.is_single_precision());
      return;
    default:
      OpenBadVerb(out, conversion, arg.type_name());
      AppendFloat(out, Conversion{}, arg.as_float(), arg.is_single_precision());
      out += ')';
  }
}

// ---- Dispatch

void FormatBool(std::string& out, const Conversion& conversion, const Arg& arg) {
  const std::string_view text = arg.as_bool() ? "true" : "false";
  if (conversion.verb != 't' && conversion.verb != 'v') {
    AppendBadVerb(out, conversion, arg.type_name(), text);
    return;
  }
  const std::size_t start = out.size();
  out += text;
  PadFrom(out, start, conversion);
}

void FormatNil(std::string& out, const Conversion& conversion, const Arg& arg) {
  if (conversion.verb != 'v') {
    AppendBadVerb(out, conversion, arg.type_name(), "<nil>");
    return;
  }
  const std::size_t start = out.size();
  out += "<nil>";
  PadFrom(out, start, conversion);
}

void FormatArg(std::string& out, const Conversion& conversion, const Arg& arg) {
  switch (arg.kind()) {
    case Arg::Kind::kString:
      if (!AppendText(out, arg.as_string(), conversion)) {
        AppendBadVerb(out, conversion, arg.type_name(), arg.as_string());
      }
      return;
    case Arg::Kind::kHooked:
      FormatHooked(out, conversion, arg);
      return;
    case Arg::Kind::kBytes:
      FormatBytes(out, conversion, arg);
      return;
    case Arg::Kind::kInt: {
      const long long v = arg.as_int();
      // Negating in unsigned arithmetic is defined for the most negative value too.
      const auto as_unsigned = static_cast<unsigned long long>(v);
      const unsigned long long magnitude = v < 0 ? 0ULL - as_unsigned : as_unsigned;
      FormatInteger(out, conversion, {magnitude, v < 0}, arg);
      return;
    }
    case Arg::Kind::kUint:
      FormatInteger(out, conversion, {arg.as_uint(), false}, arg);
      return;
    case Arg::Kind::kFloat:
      FormatFloat(out, conversion, arg);
      return;
    case Arg::Kind::kBool:
      FormatBool(out, conversion, arg);
      return;
    case Arg::Kind::kNil:
      FormatNil(out, conversion, arg);
      return;
    case Arg::Kind::kUnsupported:
      AppendBadVerb(out, conversion, arg.type_name(), "?");
      return;
  }
}

// ---- Parsing

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the decimal number at `i`, moving past all its digits; -1 when it is
// above kMaxNumber.
int ReadNumber(std::string_view format, std::size_t& i) {
  int n = 0;
  bool too_large = false;
  for (; i < format.size() && IsDigit(format[i]); ++i) {
    if (too_large) continue;
    n = n * 10 + (format[i] - '0');
    too_large = n > kMaxNumber;
  }
  return too_large ? -1 : n;
}

// Takes a "*" width or precision from the next argument, which it uses up
// whatever it holds; false when there is none or it is not an integer within
// ±kMaxNumber.
bool TakeNumberArg(std::span<const Arg> args, std::size_t& next, int& value) {
  if (next >= args.size()) return false;
  const Arg& arg = args[next++];
  long long n = 0;
  if (arg.kind() == Arg::Kind::kInt) {
    n = arg.as_int();
  } else if (arg.kind() == Arg::Kind::kUint && arg.as_uint() <= static_cast<unsigned long long>(kMaxNumber)) {
    n = static_cast<long long>(arg.as_uint());
  } else {
    return false;
  }
  if (n > kMaxNumber || n < -kMaxNumber) return false;
  value = static_cast<int>(n);
  return true;
}

class Formatter {
 public:
  Formatter(std::string& out, std::string_view format, std::span<const Arg> args)
      : out_(out), format_(format), args_(args) {}

  void Run() {
    while (pos_ < format_.size()) {
      // Formats often start with a directive or hold two in a row: skip the search.
      const std::size_t percent = format_[pos_] == '%' ? pos_ : format_.find('%', pos_);
      if (percent == std::string_view::npos) {
        out_.append(format_.substr(pos_));
        break;
      }
      if (percent > pos_) out_.append(format_.substr(pos_, percent - pos_));
      pos_ = percent + 1;
      if (!Directive()) {
        out_ += "%!(NOVERB)";
        break;
      }
    }
    if (next_ < args_.size()) WriteExtra();
  }

 private:
  // Handles one directive after its '%'; false when the format ends before the verb.
  bool Directive() {
    Conversion conversion;
    ReadFlags(conversion);
    ReadWidth(conversion);
    ReadPrecision(conversion);
    if (pos_ >= format_.size()) return false;
    ReadVerb(conversion);
    if (conversion.verb == '%') {
      out_ += '%';
    } else if (next_ >= args_.size()) {
      out_ += "%!";
      out_ += conversion.verb_text;
      out_ += "(MISSING)";
    } else if (const Arg& arg = args_[next_++]; arg.kind() == Arg::Kind::kString && conversion.IsPlainText()) {
      out_ += arg.as_string();  // the most common directive, kept short
    } else {
      FormatArg(out_, conversion, arg);
    }
    return true;
  }

  void ReadFlags(Conversion& conversion) {
    for (; pos_ < format_.size(); ++pos_) {
      switch (format_[pos_]) {
        case '-':
          conversion.minus = true;
          break;
        case '+':
          conversion.plus = true;
          break;
        case '#':
          conversion.sharp = true;
          break;
        case '0':
          conversion.zero = true;
          break;
        case ' ':
          conversion.space = true;
          break;
        default:
          return;
      }
    }
  }

  void ReadWidth(Conversion& conversion) {
    if (pos_ >= format_.size()) return;
    int width = 0;
    bool ok = true;
    if (format_[pos_] == '*') {
      ++pos_;
      ok = TakeNumberArg(args_, next_, width);
    } else if (IsDigit(format_[pos_])) {
      width = ReadNumber(format_, pos_);
      ok = width >= 0;
    } else {
      return;
    }
    if (!ok) {
      out_ += "%!(BADWIDTH)";
      return;
    }
    if (width < 0) {  // a negative "*" width left-aligns
      conversion.minus = true;
      width = -width;
    }
    conversion.width = width;
  }

  void ReadPrecision(Conversion& conversion) {
    if (pos_ >= format_.size() || format_[pos_] != '.') return;
    ++pos_;
    int precision = 0;  // "." alone means zero
    if (pos_ < format_.size() && format_[pos_] == '*') {
      ++pos_;
      if (!TakeNumberArg(args_, next_, precision)) precision = -1;
    } else {
      precision = ReadNumber(format_, pos_);
    }
    if (precision < 0) {
      out_ += "%!(BADPREC)";
      return;
    }
    conversion.precision = precision;
  }

  // The verb is one character, decoded so that a non-ASCII one is reported whole.
  void ReadVerb(Conversion& conversion) {
    if (static_cast<unsigned char>(format_[pos_]) < 0x80) {
      conversion.verb = static_cast<unsigned char>(format_[pos_]);
      conversion.verb_text = format_.substr(pos_++, 1);
      return;
    }
    const utf8::Decoded verb = utf8::Decode(format_.substr(pos_));
    conversion.verb = verb.valid ? verb.code : utf8::kReplacement;
    conversion.verb_text = format_.substr(pos_, verb.size);
    pos_ += verb.size;
  }

  void WriteExtra() {
    out_ += "%!(EXTRA ";
    for (std::size_t i = next_; i < args_.size(); ++i) {
      if (i > next_) out_ += ", ";
      out_ += args_[i].type_name();
      out_ += '=';
      FormatArg(out_, Conversion{}, args_[i]);
    }
    out_ += ')';
  }

  std::string& out_;
  std::string_view format_;
  std::span<const Arg> args_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;  // the next argument to use
};

// Room for the format and the arguments' usual size, so that the common cases
// append without growing the buffer.
std::size_t EstimateSize(std::string_view format, std::span<const Arg> args) {
  std::size_t size = format.size();
  for (const Arg& arg : args) {
    switch (arg.kind()) {
      case Arg::Kind::kString:
        size += arg.as_string().size();
        break;
      case Arg::Kind::kBytes:
        size += 2 * arg.as_bytes().size();
        break;
      case Arg::Kind::kHooked:
        size += 16;
        break;
      default:
        size += 8;  // a number or a word: small enough for the inline buffer of short results
    }
  }
  return size;
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  // Short results fit the string's own buffer; reserve only costs a call then.
  const std::size_t estimate = EstimateSize(format, args);
  if (estimate > out.capacity()) out.reserve(estimate);
  Formatter(out, format, args).Run();
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  internal::AppendQuoted(out, text, false);
  return out;
}

}  // namespace hushval::verb
