#include "verb/verb.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "base/error.h"

// Test types live in a named namespace: their names appear in expected output, and
// compilers spell anonymous namespaces differently.
namespace verb_test {

// A value that must only ever show its mask, like the unit's secret string.
struct Secret {
  std::string held;
  std::string ToString() const { return "[REDACTED]"; }
  // Already a literal: quoting it again would be a fault the tests must see.
  std::string SourceString() const { return "\"[REDACTED]\""; }
};

// A hook without SourceString: %#v quotes the ToString text.
struct TextOnly {
  std::string ToString() const { return "tab\there"; }
};

// The hook must win over a conversion that would show the held text.
struct ConvertibleSecret {
  std::string held;
  operator std::string_view() const { return held; }  // NOLINT: the point of the test
  std::string ToString() const { return "[REDACTED]"; }
};

struct Thrower {
  std::string ToString() const { throw std::runtime_error("hunter2"); }
};

struct Unknown {};

enum class Small : std::uint8_t { kThree = 3 };

}  // namespace verb_test

namespace {

using namespace std::string_literals;
using verb_test::ConvertibleSecret;
using verb_test::Secret;
using verb_test::TextOnly;
using verb_test::Thrower;
using verb_test::Unknown;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kTwoBytes[] = {0xCA, 0xFE};

using Value = std::variant<int, unsigned, long, long long, unsigned long long, char, verb_test::Small, double, float,
                           bool, const char*, std::string, Bytes, std::span<const std::uint8_t>, Secret, TextOnly,
                           ConvertibleSecret, Thrower, Unknown, std::error_code, base::Error>;

struct Case {
  std::string_view format;
  std::vector<Value> args;
  std::string want;
};

// Formats through the type-erased entry point, with each argument seen as its
// own type (so type names in the output are those of the values).
std::string FormatValues(std::string_view format, const std::vector<Value>& values) {
  std::vector<verb::Arg> args;
  args.reserve(values.size());
  for (const Value& value : values) {
    args.push_back(std::visit([](const auto& v) { return verb::Arg(v); }, value));
  }
  return verb::Format(format, args);
}

void ExpectCases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(FormatValues(c.format, c.args), c.want) << "format: " << c.format;
  }
}

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kLong = Repeat("very", 10) + "long";

TEST(VerbText, SixVerbsOnTheExampleTexts) {
  const std::string long_hex = Repeat("76657279", 10) + "6c6f6e67";
  const Case cases[] = {
      {"%s", {"opaque"s}, "opaque"},
      {"%v", {"opaque"s}, "opaque"},
      {"%+v", {"opaque"s}, "opaque"},
      {"%q", {"opaque"s}, R"("opaque")"},
      {"%#v", {"opaque"s}, R"("opaque")"},
      {"%x", {"opaque"s}, "6f7061717565"},
      {"%s", {"s"s}, "s"},
      {"%v", {"s"s}, "s"},
      {"%+v", {"s"s}, "s"},
      {"%q", {"s"s}, R"("s")"},
      {"%#v", {"s"s}, R"("s")"},
      {"%x", {"s"s}, "73"},
      {"%s", {kLong}, kLong},
      {"%v", {kLong}, kLong},
      {"%+v", {kLong}, kLong},
      {"%q", {kLong}, '"' + kLong + '"'},
      {"%#v", {kLong}, '"' + kLong + '"'},
      {"%x", {kLong}, long_hex},
      // The mask itself, as the unit's tests expect it from a plain string.
      {"%x", {"[REDACTED]"s}, "5b52454441435445445d"},
      {"%#v", {"[REDACTED]"s}, R"("[REDACTED]")"},
  };
  ExpectCases(cases);
}

TEST(VerbText, EveryKindOfStringIsText) {
  const char unterminated[3] = {'a', 'b', 'c'};  // no NUL: must not be read past
  const char terminated[8] = "ab";
  const std::string_view view = "view";
  EXPECT_EQ(verb::Sprintf("%s|%s|%s|%s", unterminated, terminated, view, "literal"), "abc|ab|view|literal");
  EXPECT_EQ(verb::Sprintf("%d", view), "%!d(std::string_view=view)");
  EXPECT_EQ(verb::Sprintf("%d", "lit"), "%!d(const char*=lit)");
}

// Each row is checked through Quote, "%q" and "%#v", which must agree.
TEST(VerbQuote, EscapesWhatCannotStandBare) {
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\x01\x1b"s + '\0', R"("\x01\x1b\x00")"},
      {"\x7f", R"("\x7f")"},                              // DEL
      {"\xc2\x85", R"("\u0085")"},                        // NEL, a C1 control
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")"},  // U+200B, a format character
      {"soft\xc2\xad", R"("soft\u00ad")"},                // soft hyphen, also a format character
      {"\xc2\xa0\xe2\x80\xa8", R"("\u00a0\u2028")"},      // no-break space, line separator
      {"\xee\x80\x80", R"("\ue000")"},                    // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},            // a noncharacter, above the BMP
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\""},  // é 日本 stay
      {"e\xcc\x81 \xf0\x9f\x98\x80", "\"e\xcc\x81 \xf0\x9f\x98\x80\""},  // combining accent, emoji stay
      {"a\xff"
       "b",
       R"("a\xffb")"},                                // a byte that is never UTF-8
      {"a\x80", R"("a\x80")"},                        // a lone continuation byte
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated at the end
      {"\xe6\x97!", R"("\xe6\x97!")"},                // truncated before ASCII
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const Row& row : rows) {
    EXPECT_EQ(verb::Quote(row.text), row.want) << "text bytes: " << verb::Sprintf("% x", row.text);
    EXPECT_EQ(verb::Sprintf("%q", row.text), row.want);
    EXPECT_EQ(verb::Sprintf("%#v", row.text), row.want);
  }
}

TEST(VerbQuote, PlusFlagEscapesAllNonAscii) {
  EXPECT_EQ(verb::Sprintf("%+q", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"), R"("caf\u00e9 \u65e5 \U0001f600")");
  EXPECT_EQ(verb::Sprintf("%+q", "\xff"), R"("\xff")");
}

TEST(VerbText, WidthPrecisionAndFlags) {
  const Case cases[] = {
      {"%8s|", {"abc"}, "     abc|"},
      {"%-8s|", {"abc"}, "abc     |"},
      {"%08s|", {"abc"}, "     abc|"},  // zeros pad numbers only
      {"%2s|", {"abc"}, "abc|"},
      {"%.2s", {"abcdef"}, "ab"},
      {"%.0s|", {"abc"}, "|"},
      {"%.10s", {"abc"}, "abc"},
      {"%.s|", {"abc"}, "|"},
      // Width and precision count characters and never split one.
      {"%.2s", {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"}, "\xe6\x97\xa5\xe6\x9c\xac"},
      {"%.1s", {"\xc3\xa9!"}, "\xc3\xa9"},
      {"%.2s",
       {"a\xff"
        "bc"},
       "a\xff"},
      {"%5s|", {"\xe6\x97\xa5\xe6\x9c\xac"}, "   \xe6\x97\xa5\xe6\x9c\xac|"},
      {"%-4s|", {"\xc3\xa9"}, "\xc3\xa9   |"},
      {"%6.1s|", {"\xe6\x97\xa5\xe6\x9c\xac"}, "     \xe6\x97\xa5|"},
      // Quoting pads the literal and truncates the input.
      {"%8q|", {"a"}, R"(     "a"|)"},
      {"%-6q|", {"\xc3\xa9"}, "\"\xc3\xa9\"   |"},
      {"%.3q", {"abcdef"}, R"("abc")"},
      {"%#.3v", {"abcdef"}, R"("abc")"},
      // Hex: precision counts bytes.
      {"%x", {"\xab\xcd"}, "abcd"},
      {"%X", {"\xab\xcd"}, "ABCD"},
      {"% x", {"abc"}, "61 62 63"},
      {"%#x", {"abc"}, "0x616263"},
      {"% #x", {"abc"}, "0x61 0x62 0x63"},
      {"%#X", {"abc"}, "0X616263"},
      {"%.2x", {"abcdef"}, "6162"},
      {"%8x|", {"ab"}, "    6162|"},
      {"%#x|", {""}, "|"},
      // Width and precision from arguments.
      {"%*s|", {5, "ab"}, "   ab|"},
      {"%-*s|", {5, "ab"}, "ab   |"},
      {"%*s|", {-5, "ab"}, "ab   |"},
      {"%.*s", {2, "abcdef"}, "ab"},
      {"%*.*s|", {6, 3, "abcdef"}, "   abc|"},
      {"%*s", {5ULL, "ab"}, "   ab"},
      {"%*s", {"x", "ab"}, "%!(BADWIDTH)ab"},
      {"%*s", {1.5, "ab"}, "%!(BADWIDTH)ab"},
      {"%*s", {1000001, "ab"}, "%!(BADWIDTH)ab"},
      {"%*s", {std::numeric_limits<unsigned long long>::max(), "ab"}, "%!(BADWIDTH)ab"},
      {"%.*s", {-1, "ab"}, "%!(BADPREC)ab"},
      {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
      // Numbers above the cap are refused, however long.
      {"%1000001s", {"ab"}, "%!(BADWIDTH)ab"},
      {"%99999999999999999999999s", {"ab"}, "%!(BADWIDTH)ab"},
      {"%.1000001s", {"ab"}, "%!(BADPREC)ab"},
  };
  ExpectCases(cases);
  EXPECT_EQ(verb::Sprintf("%1000000s", "ab").size(), 1000000u);
}

TEST(VerbHooks, EveryVerbButSourceFormatsTheToStringText) {
  const Secret secret{"hunter2"};
  const Case cases[] = {
      {"%s", {secret}, "[REDACTED]"},
      {"%v", {secret}, "[REDACTED]"},
      {"%+v", {secret}, "[REDACTED]"},
      {"%q", {secret}, R"("[REDACTED]")"},
      {"%x", {secret}, "5b52454441435445445d"},
      {"% X", {secret}, "5B 52 45 44 41 43 54 45 44 5D"},
      {"%12s|", {secret}, "  [REDACTED]|"},
      {"%-12s|", {secret}, "[REDACTED]  |"},
      {"%.3s", {secret}, "[RE"},
      {"%5.3q|", {secret}, R"("[RE"|)"},
      // SourceString, unchanged: not quoted again, not truncated; only padded.
      {"%#v", {secret}, R"("[REDACTED]")"},
      {"%#.3v", {secret}, R"("[REDACTED]")"},
      {"%#14v|", {secret}, R"(  "[REDACTED]"|)"},
      // Errors show the mask, never the held text.
      {"%d", {secret}, "%!d(verb_test::Secret=[REDACTED])"},
      {"%s %s", {secret}, "[REDACTED] %!s(MISSING)"},
      {"%s", {secret, secret}, "[REDACTED]%!(EXTRA verb_test::Secret=[REDACTED])"},
      // Without SourceString, %#v quotes the ToString text.
      {"%#v", {TextOnly{}}, R"("tab\there")"},
      {"%s", {TextOnly{}}, "tab\there"},
      // The hook wins over the conversion to std::string_view.
      {"%s", {ConvertibleSecret{"hunter2"}}, "[REDACTED]"},
      {"%x", {ConvertibleSecret{"hunter2"}}, "5b52454441435445445d"},
      // A hook that throws is reported without its message.
      {"%s", {Thrower{}}, "%!s(verb_test::Thrower=PANIC in ToString)"},
      {"%s", {std::error_code{}}, "<nil>"},
      {"%v|%q",
       {std::make_error_code(std::errc::invalid_argument), std::make_error_code(std::errc::invalid_argument)},
       R"(Invalid argument|"Invalid argument")"},
      {"%+v", {base::Error::New("disk full")}, "disk full"},
      {"%v", {base::Error{}}, "<nil>"},
  };
  ExpectCases(cases);
}

// Formatting a hooked value with a text verb gives exactly what formatting its
// ToString text as a plain string gives, for every combination of flags, width
// and precision; and no combination at all reveals the held text.
TEST(VerbHooks, HookedValueFormatsLikeItsPlainText) {
  const Secret secret{"hunter2"};
  const std::string mask = "[REDACTED]";
  const char* flags[] = {"", "-", "+", "#", " ", "0", "-#", "+ 0"};
  const char* widths[] = {"", "1", "12", "*"};
  const char* precisions[] = {"", ".0", ".3", ".20", ".*"};
  const char* verbs[] = {"s", "v", "q", "x", "X", "d", "z"};
  for (const char* flag : flags) {
    for (const char* width : widths) {
      for (const char* precision : precisions) {
        for (const char* verb : verbs) {
          const std::string format = "%"s + flag + width + precision + verb;
          // "*" takes 13 for the width, 4 for the precision.
          std::vector<verb::Arg> numbers;
          if (*width == '*') numbers.emplace_back(13);
          if (std::string_view(precision) == ".*") numbers.emplace_back(4);
          std::vector<verb::Arg> hooked_args = numbers, plain_args = numbers;
          hooked_args.emplace_back(secret);
          plain_args.emplace_back(mask);
          const std::string hooked = verb::Format(format, hooked_args);
          const std::string plain = verb::Format(format, plain_args);

          EXPECT_EQ(hooked.find("hunter2"), std::string::npos) << format;
          EXPECT_EQ(hooked.find("68756e74657232"), std::string::npos) << format;
          EXPECT_EQ(hooked.find("68756E74657232"), std::string::npos) << format;
          const bool source_form = std::string_view(flag).find('#') != std::string_view::npos && *verb == 'v';
          const bool bad_verb = *verb == 'd' || *verb == 'z';
          if (source_form && *precision != '\0') {
            // SourceString is written whole; the plain text is truncated first.
            EXPECT_NE(hooked.find(R"("[REDACTED]")"), std::string::npos) << format;
          } else if (bad_verb) {
            EXPECT_NE(hooked.find("(verb_test::Secret=[REDACTED])"), std::string::npos) << format << " -> " << hooked;
          } else {
            EXPECT_EQ(hooked, plain) << format;
          }
        }
      }
    }
  }
}

TEST(VerbErrors, BadVerbsMissingAndExtraArguments) {
  const Case cases[] = {
      {"%d", {"hi"s}, "%!d(std::string=hi)"},
      {"%z", {1}, "%!z(int=1)"},
      {"%s", {42}, "%!s(int=42)"},
      {"%t", {1.5}, "%!t(double=1.5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%t", {Bytes{1, 2}}, "%!t(std::vector<std::uint8_t>=[1 2])"},
      {"%\xc3\xa9", {1}, "%!\xc3\xa9(int=1)"},  // a non-ASCII verb is reported whole
      {"%!", {1}, "%!!(int=1)"},
      {"%v", {Unknown{}}, "%!v(verb_test::Unknown=?)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s and %s", {"a"}, "a and %!s(MISSING)"},
      {"%d", {1, "x", 2.5}, "1%!(EXTRA const char*=x, double=2.5)"},
      {"", {1}, "%!(EXTRA int=1)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%-5", {1}, "%!(NOVERB)%!(EXTRA int=1)"},
      {"%.*", {3}, "%!(NOVERB)"},
      {"100%%", {}, "100%"},
      {"%5%|", {}, "%|"},
      {"%%", {1}, "%%!(EXTRA int=1)"},
      {"%v|%6v|", {static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)}, "<nil>| <nil>|"},
      {"%s", {static_cast<const char*>(nullptr)}, "%!s(const char*=<nil>)"},
      {"caf\xc3\xa9 %s \xff", {"ok"}, "caf\xc3\xa9 ok \xff"},  // literal text is copied as is
  };
  ExpectCases(cases);
}

TEST(VerbIntegers, Verbs) {
  const Case cases[] = {
      {"%d", {42}, "42"},
      {"%v", {-7}, "-7"},
      {"%+d|% d|%+d", {5, 5, -5}, "+5| 5|-5"},
      {"%5d|%-5d|", {42, 42}, "   42|42   |"},
      {"%05d|%+05d|%-05d|", {-42, 42, 42}, "-0042|+0042|42   |"},
      {"%.3d|%6.3d|%06.3d|", {7, 7, 7}, "007|   007|   007|"},
      {"%.0d|%.0d", {0, 1}, "|1"},
      {"%x|%X|%#x|%#X", {255, 255, 255, 255}, "ff|FF|0xff|0XFF"},
      {"%#06x|%x|%#x", {255, -255, -255}, "0x00ff|-ff|-0xff"},
      {"%o|%#o|%#o|%#05o|%O", {8, 8, 0, 8, 8}, "10|010|0|00010|0o10"},
      {"%b|%#b", {5, 5}, "101|0b101"},
      {"%d", {LLONG_MIN}, "-9223372036854775808"},
      {"%d|%x", {ULLONG_MAX, ULLONG_MAX}, "18446744073709551615|ffffffffffffffff"},
      {"%b", {ULLONG_MAX}, std::string(64, '1')},
      {"%c|%c|%5c|", {65, 0x65E5, 'x'}, "A|\xe6\x97\xa5|    x|"},
      // Not a character: U+FFFD.
      {"%c|%c|%c", {0x110000, -1, 0xD800}, "\xef\xbf\xbd|\xef\xbf\xbd|\xef\xbf\xbd"},
      {"%q|%q|%q|%q", {'a', '\'', '"', '\n'}, R"('a'|'\''|'"'|'\n')"},
      {"%q|%q|%+q", {0x200B, 0xE9, 0xE9}, "'\\u200b'|'\xc3\xa9'|'\\u00e9'"},
      {"%U|%#U|%U|%#U", {0x41, 0x41, 0x1F600, 0x7}, "U+0041|U+0041 'A'|U+1F600|U+0007"},
      // char is a number unless asked for as a character; enums print their value.
      {"%v|%c", {'a', 'a'}, "97|a"},
      {"%v", {verb_test::Small::kThree}, "3"},
      {"%s|%s|%s|%s",
       {42u, 42L, 42LL, 42ULL},
       "%!s(unsigned int=42)|%!s(long=42)|%!s(long long=42)|%!s(unsigned long long=42)"},
      {"%e", {3}, "%!e(int=3)"},
  };
  ExpectCases(cases);
}

TEST(VerbFloats, Verbs) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"%f|%.2f|%.0f", {3.14159, 3.14159, 3.7}, "3.141590|3.14|4"},
      {"%8.3f|%-8.2f|", {3.14159, 3.14159}, "   3.142|3.14    |"},
      {"%08.2f|%+.1f|% .1f|%+08.2f", {-3.14159, 2.0, 2.0, 3.14159}, "-0003.14|+2.0| 2.0|+0003.14"},
      {"%e|%E|%.2e", {1234.5678, 1234.5678, 0.000123}, "1.234568e+03|1.234568E+03|1.23e-04"},
      {"%g|%.3g|%G|%.3g|%.3v",
       {0.1 + 0.2, 1234.5678, 1e-7, 100.0, 3.14159},
       "0.30000000000000004|1.23e+03|1E-07|100|3.14"},
      // %v: the shortest text that reads back, exponent below 1e-4 and from 1e6.
      {"%v|%v|%v|%v", {0.1 + 0.2, 1.0, 123456.0, 1e6}, "0.30000000000000004|1|123456|1e+06"},
      {"%v|%v|%v|%v", {1e-4, 1e-5, -0.0, 1e21}, "0.0001|1e-05|-0|1e+21"},
      {"%v|%v",
       {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()},
       "1.7976931348623157e+308|5e-324"},
      {"%v|%.2f", {0.1f, 2.5f}, "0.1|2.50"},  // a float's shortest text is its own
      {"%v|%v|%v|%+v|% v", {inf, -inf, nan, nan, inf}, "+Inf|-Inf|NaN|+NaN| Inf"},
      {"%06.1f|%-6v|%06v", {inf, nan, -inf}, "  +Inf|NaN   |  -Inf"},  // never zero-padded
      {"%d|%s", {1.5, 1.5f}, "%!d(double=1.5)|%!s(float=1.5)"},
  };
  ExpectCases(cases);
  EXPECT_EQ(verb::Sprintf("%.400f", 1.0), "1." + std::string(400, '0'));
  // At the cap, the largest double still comes out whole.
  EXPECT_EQ(verb::Sprintf("%.1000000f", std::numeric_limits<double>::max()).size(), 309u + 1 + 1000000);
  EXPECT_EQ(verb::Sprintf("--- FAIL: %s (%.2fs)", "TestX", 0.5), "--- FAIL: TestX (0.50s)");
}

TEST(VerbBoolsAndBytes, Verbs) {
  const std::span<const std::uint8_t> span(kTwoBytes);
  const Case cases[] = {
      {"%t|%v|%6t|%-6v|", {true, false, true, false}, "true|false|  true|false |"},
      {"%v|%d|%#v", {Bytes{1, 2, 255}, Bytes{1, 2, 255}, Bytes{1, 2, 255}}, "[1 2 255]|[1 2 255]|{0x01, 0x02, 0xff}"},
      {"%x|% X|%#x", {Bytes{1, 2, 255}, Bytes{1, 2, 255}, Bytes{1, 2, 255}}, "0102ff|01 02 FF|0x0102ff"},
      {"%s|%q|%.1s", {Bytes{'h', 'i'}, Bytes{'h', 'i', 0xff}, Bytes{'h', 'i'}}, R"(hi|"hi\xff"|h)"},
      {"%v|%#v|%x|%8v|", {Bytes{}, Bytes{}, Bytes{}, Bytes{7, 8}}, "[]|{}||   [7 8]|"},
      {"%v|%x|%t", {span, span, span}, "[202 254]|cafe|%!t(std::span<const std::uint8_t>=[202 254])"},
  };
  ExpectCases(cases);
}

TEST(TypeName, ReadableAndTheSameOnEveryCompiler) {
  EXPECT_EQ(base::TypeName<std::string>(), "std::string");
  EXPECT_EQ(base::TypeName<std::string_view>(), "std::string_view");
  EXPECT_EQ(base::TypeName<std::vector<std::string>>(), "std::vector<std::string>");
  EXPECT_EQ((base::TypeName<std::map<std::string, std::vector<int>>>()), "std::map<std::string, std::vector<int>>");
  EXPECT_EQ(base::TypeName<std::vector<std::uint8_t>>(), "std::vector<std::uint8_t>");
  EXPECT_EQ(base::TypeName<std::span<const std::uint8_t>>(), "std::span<const std::uint8_t>");
  EXPECT_EQ(base::TypeName<const char*>(), "const char*");
  EXPECT_EQ(base::TypeName<long long>(), "long long");
  EXPECT_EQ(base::TypeName<unsigned long>(), "unsigned long");
  EXPECT_EQ(base::TypeName<short>(), "short");
  EXPECT_EQ(base::TypeName<std::error_code>(), "std::error_code");
  EXPECT_EQ(base::TypeName<verb_test::Secret>(), "verb_test::Secret");
  static_assert(base::TypeName<int>() == "int", "usable at compile time");
}

// Formats made of random pieces, valid and not, over every kind of argument:
// nothing may throw or crash (the sanitizer builds watch the memory), the output
// stays small, and the secret's held text never appears.
TEST(VerbRobustness, RandomFormatsNeverFailOrLeak) {
  const Secret secret{"hunter2"};
  const Bytes bytes{0x68, 0x69, 0xff};
  const char* null_text = nullptr;
  const std::error_code no_error;
  const Thrower thrower;
  const Unknown unknown;
  const verb::Arg args[] = {secret,   "text\xff", -5,  3.5,     bytes,   true,       null_text,
                            no_error, 2'000'000,  'c', thrower, unknown, ULLONG_MAX, -1e300};
  const char* pieces[] = {"%",  "%",       "%",           "-",        "+",    "#",        " ",   "0", "3",
                          "12", "1000001", "99999999999", "*",        ".",    ".2",       "s",   "v", "q",
                          "x",  "X",       "d",           "c",        "U",    "f",        "e",   "g", "t",
                          "b",  "o",       "%%",          "\xc3\xa9", "\xff", "\xe6\x97", "lit", "\n"};
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick_piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<std::size_t> pick_count(0, 12);
  std::uniform_int_distribution<std::size_t> pick_args(0, std::size(args));
  for (int round = 0; round < 20000; ++round) {
    std::string format;
    for (std::size_t n = pick_count(random); n > 0; --n) format += pieces[pick_piece(random)];
    const std::size_t first = pick_args(random) % std::size(args);
    const std::size_t count = std::min(pick_args(random) % 5, std::size(args) - first);
    const std::span<const verb::Arg> chosen(args + first, count);

    const std::string out = verb::Format(format, chosen);
    ASSERT_LT(out.size(), 4096u) << verb::Quote(format);
    ASSERT_EQ(out.find("hunter2"), std::string::npos) << verb::Quote(format);
  }
}

}  // namespace
