// yaml/scalar.h: how a string is written as a YAML scalar so that it reads back as
// the same string.
//
//   yaml::ChooseScalarStyle("zone-1")      == yaml::ScalarStyle::kPlain         // zone-1
//   yaml::ChooseScalarStyle("[REDACTED]")  == yaml::ScalarStyle::kSingleQuoted  // '[REDACTED]'
//   yaml::ChooseScalarStyle("true")        == yaml::ScalarStyle::kSingleQuoted  // 'true'
//   yaml::ChooseScalarStyle("a\nb")        == yaml::ScalarStyle::kDoubleQuoted  // "a\nb"
//   yaml::WriteString(emitter, text);      // writes text in the chosen style
//
// Plain when no reader would take the text for anything else: neither YAML 1.2's core
// schema nor the 1.1 rules many readers still apply (yes/no/on/off, sexagesimal
// numbers, timestamps). Quoting is decided conservatively, so a few harmless strings
// such as "3com" are quoted too. Not plain, among others: the empty string; a leading
// or trailing blank; a tab; a leading indicator ([ ] { } , # & * ! | > ' " % @ `, or
// - ? : alone or before a blank); a leading "---" or "..."; ": " or " #" inside, or a
// trailing ":"; null, booleans and their 1.1 spellings in any letter case; anything
// that begins like a number (a digit, or a sign or "." before one); .inf and .nan.
//
// Single-quoted when not plain, double-quoted (escaped) only when single quotes
// cannot hold the text: line breaks, control characters other than tab, DEL, C1
// controls, U+2028/U+2029, U+FEFF, U+FFFE/U+FFFF. yaml-cpp escapes most of them; DEL
// and U+2028/U+2029 stay as they are between the double quotes, which YAML 1.2 allows
// and which reads back unchanged.
//
// Text that is not valid UTF-8 has each bad byte replaced by U+FFFD first.
#pragma once

#include <string>
#include <string_view>

namespace YAML {
class Emitter;
}

namespace yaml {

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted };

// The style for `text`, read as UTF-8 (bad bytes count as U+FFFD).
ScalarStyle ChooseScalarStyle(std::string_view text);

// `text` with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Writes `text` as a string scalar, made valid UTF-8, in the style chosen above.
void WriteString(YAML::Emitter& out, std::string_view text);

}  // namespace yaml
