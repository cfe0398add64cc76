/*
 * Writes text or a single character as a quoted, escaped literal appended to the caller's string.
 * AppendQuoted copies runs of plain ASCII whole and decodes whatever stops a run, one character or
 * one bad byte at a time. AppendQuotedChar takes a code instead of bytes, and both leave the
 * choice between bare and escaped form to AppendChar.
 */
#include "verb/internal/escape.h"

#include "base/utf8.h"
#include "verb/internal/printable.h"

namespace hushval::verb::internal {
namespace {

namespace utf8 = base::utf8;

constexpr char kLowerHex[] = "0123456789abcdef";

// Appends "\<kind>" and `value` as `digits` lowercase hex digits.
void AppendHexEscape(std::string& out, char kind, char32_t value, int digits) {
  out += '\\';
  out += kind;
  // Highest digit first: 0x200B with 4 digits shifts by 12, 8, 4, 0 and gives 200b.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 0xF];
}

// Appends one valid character as it stands inside a literal delimited by `quote`.
void AppendChar(std::string& out, char32_t code, char quote, bool ascii_only) {
  // Comes before the printable test, which would let both through bare. Only the literal's own
  // delimiter is escaped: ' stays bare between double quotes.
  if (code == static_cast<unsigned char>(quote) || code == '\\') {
    out += '\\';
    out += static_cast<char>(code);
    return;
  }
  if (IsPrintable(code) && (code < 0x80 || !ascii_only)) {
    utf8::Append(out, code);
    return;
  }
  switch (code) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (code < 0x20 || code == 0x7F) {
    AppendHexEscape(out, 'x', code, 2);
  } else if (code < 0x10000) {
    AppendHexEscape(out, 'u', code, 4);
  } else {
    AppendHexEscape(out, 'U', code, 8);
  }
}

// ASCII that stands bare in a double-quoted literal: the common case, copied in runs.
constexpr bool IsBareAscii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, bool ascii_only) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run_end = i;
    while (run_end < text.size() && IsBareAscii(text[run_end])) ++run_end;
    out.append(text.substr(i, run_end - i));
    i = run_end;
    // Decode must not be given an empty view.
    if (i == text.size()) break;

    const utf8::Decoded next = utf8::Decode(text.substr(i));
    if (next.valid) {
      AppendChar(out, next.code, '"', ascii_only);
    } else {
      AppendHexEscape(out, 'x', next.code, 2);
    }
    // At least 1 even for a bad byte, so the loop always ends.
    i += next.size;
  }
  out += '"';
}

void AppendQuotedChar(std::string& out, char32_t code, bool ascii_only) {
  if ((code >= 0xD800 && code <= 0xDFFF) || code > utf8::kMaxCode) code = utf8::kReplacement;
  out += '\'';
  AppendChar(out, code, '\'', ascii_only);
  out += '\'';
}

}  // namespace hushval::verb::internal
