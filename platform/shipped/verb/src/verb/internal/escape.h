// verb/internal/escape.h: double- and single-quoted literals with escapes
// (verb::Quote is the public face).
//
//   std::string out;
//   AppendQuoted(out, "tab\there", false);  // out == R"("tab\there")"
//   AppendQuotedChar(out, U'\'', false);    // appends R"('\'')"
//
// Inside the quotes a character stands bare when it is printable (see
// verb/internal/printable.h) and is neither the delimiter nor a backslash.
// Otherwise it is written as an escape: \a \b \f \n \r \t \v by name, other controls
// below U+0020 and DEL as \xNN, anything else as \uXXXX or \UXXXXXXXX (lowercase
// hex). Each byte that is not part of valid UTF-8 is written as \xNN, so the literal
// shows the input's bytes exactly. With `ascii_only` every character above ASCII
// is escaped as well.
#pragma once

#include <string>
#include <string_view>

namespace hushval::verb::internal {

void AppendQuoted(std::string& out, std::string_view text, bool ascii_only);

// A character literal: single quotes, the single quote escaped, the double quote
// bare. A surrogate or a value past U+10FFFF is shown as U+FFFD.
void AppendQuotedChar(std::string& out, char32_t code, bool ascii_only);

}  // namespace hushval::verb::internal
