#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace utf8 = base::utf8;

TEST(Utf8, DecodesTheFirstCharacterOrOneBadByte) {
  struct Row {
    std::string_view text;
    char32_t code;
    std::size_t size;
    bool valid;
  } rows[] = {
      {"a", 'a', 1, true},
      {std::string_view("\0x", 2), 0, 1, true},  // NUL is a character
      {"\xC2\x80", 0x80, 2, true},               // the smallest of two bytes
      {"\xDF\xBF", 0x7FF, 2, true},              // the largest of two bytes
      {"\xE0\xA0\x80", 0x800, 3, true},          // the smallest of three bytes
      {"\xE6\x97\xA5!", U'日', 3, true},         // what follows stays unread
      {"\xED\x9F\xBF", 0xD7FF, 3, true},         // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3, true},         // just above them
      {"\xF0\x90\x80\x80", 0x10000, 4, true},    // the smallest of four bytes
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},   // the largest code
      {"\x80", 0x80, 1, false},                  // a lone continuation byte
      {"\xC0\xAF", 0xC0, 1, false},              // overlong '/'
      {"\xC1\xBF", 0xC1, 1, false},              // overlong, the other lead
      {"\xE0\x9F\xBF", 0xE0, 1, false},          // overlong, three bytes
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false},      // overlong, four bytes
      {"\xED\xA0\x80", 0xED, 1, false},          // a surrogate
      {"\xF4\x90\x80\x80", 0xF4, 1, false},      // past U+10FFFF
      {"\xF5\x80\x80\x80", 0xF5, 1, false},      // a lead that is never UTF-8
      {"\xFF", 0xFF, 1, false},                  // never in UTF-8
      {"\xE6\x97", 0xE6, 1, false},              // truncated at the end
      {"\xE6\x97!", 0xE6, 1, false},             // truncated before ASCII
      {"\xF0\x9F\x98", 0xF0, 1, false},          // four bytes, one short
      {"\xC3\xC3\xA9", 0xC3, 1, false},          // a lead where a continuation belongs
  };
  for (const Row& row : rows) {
    const utf8::Decoded got = utf8::Decode(row.text);
    EXPECT_EQ(got.code, row.code) << testing::PrintToString(row.text);
    EXPECT_EQ(got.size, row.size) << testing::PrintToString(row.text);
    EXPECT_EQ(got.valid, row.valid) << testing::PrintToString(row.text);
  }
}

TEST(Utf8, CountsAndCutsWholeCharacters) {
  struct Row {
    std::string_view text;
    std::size_t count;
    std::size_t first_two;  // bytes in the first two characters
  } rows[] = {
      {"", 0, 0},
      {"ab", 2, 2},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3, 6},
      {"a\xFF!", 3, 2},    // a bad byte is a character of its own
      {"\xE6\x97", 2, 2},  // so is each byte of a truncated sequence
      {"\xC3\xA9\xF0\x9F\x98\x80x", 3, 6},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(utf8::CountChars(row.text), row.count) << testing::PrintToString(row.text);
    EXPECT_EQ(utf8::FirstChars(row.text, 2), row.text.substr(0, row.first_two)) << testing::PrintToString(row.text);
  }
  EXPECT_EQ(utf8::FirstChars("abc", 0), "");
}

TEST(Utf8, AppendsEachCodeOrTheReplacement) {
  struct Row {
    char32_t code;
    std::string_view want;
  } rows[] = {
      {'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0xD800, "\xEF\xBF\xBD"},  // a surrogate
      {0xDFFF, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},  // past the last code
  };
  for (const Row& row : rows) {
    std::string out = "<";
    utf8::Append(out, row.code);
    EXPECT_EQ(out, "<" + std::string(row.want)) << std::hex << static_cast<unsigned long>(row.code);
  }
}

// Every code that Append writes, Decode reads back whole.
TEST(Utf8, DecodeReadsWhatAppendWrote) {
  for (char32_t code = 0; code <= utf8::kMaxCode; code += code < 0x1000 ? 1 : 97) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string text;
    utf8::Append(text, code);
    const utf8::Decoded got = utf8::Decode(text);
    ASSERT_TRUE(got.valid && got.code == code && got.size == text.size())
        << std::hex << static_cast<unsigned long>(code);
  }
}

}  // namespace
