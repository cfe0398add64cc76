/*
 * Holds the YAML writer to exact text, from whole records down to single strings, and then covers
 * its failures. Layout tests marshal a value through MarshalOrDie, compare the output and in
 * several cases load it again with yaml-cpp, so that both form and meaning are checked. The
 * kScalars table drives two tests: one reads awkward strings back from different places, the other
 * compares WriteString with yaml-cpp's own choice. The error tests call yaml::Marshal directly,
 * because they need the error value or the exception itself.
 */
#include "yaml/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "record/record.h"
#include "record_fixtures.h"
#include "yaml/scalar.h"

namespace yaml {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// ScalarStyle. A failed comparison then prints "plain" or "single-quoted" in words.
void PrintTo(ScalarStyle style, std::ostream* os) {
  switch (style) {
    case ScalarStyle::kPlain:
      *os << "plain";
      break;
    case ScalarStyle::kSingleQuoted:
      *os << "single-quoted";
      break;
    case ScalarStyle::kDoubleQuoted:
      *os << "double-quoted";
      break;
  }
}

}  // namespace yaml

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using record_fixtures::ConfigMap;
using record_fixtures::ConfigSlice;
using record_fixtures::ConfigString;
using record_fixtures::HookExit;
using record_fixtures::HookFailsWithError;
using record_fixtures::HookFailsWithErrorCode;
using record_fixtures::HookRuns;
using record_fixtures::kHookExits;
using record_fixtures::kMask;
using record_fixtures::Secret;
using record_fixtures::StopTheTest;

template <class T>
std::string MarshalOrDie(const T& v) {
  auto [text, err] = yaml::Marshal(v);
  // EXPECT rather than ASSERT, which needs a function returning void. After an error the test goes
  // on with the empty text Marshal returns, so a caller's comparison fails as well.
  EXPECT_FALSE(err) << err.Message();
  return text;
}

// ---- Layout -------------------------------------------------------------------------

TEST(YamlMarshal, StringUsageExample) {
  const ConfigString v{Secret("sensitive"), "not sensitive"};
  // The mask starts with "[", which would open a flow sequence, so it is quoted; "not sensitive"
  // has just an inner blank and stays plain.
  EXPECT_EQ(MarshalOrDie(v), "censored: '[REDACTED]'\nuncensored: not sensitive\n");
}

TEST(YamlMarshal, MapUsageExampleSortsKeysAndIndentsFour) {
  // "value" is given before "key", so the expected order can come from the map's sorting but not
  // from the order of the input.
  const ConfigMap v{{{"token", Secret("classifiedword")}}, {{"value", "zone-1"}, {"key", "cloud.zone"}}};
  EXPECT_EQ(MarshalOrDie(v),
            "censored:\n"
            "    token: '[REDACTED]'\n"
            "uncensored:\n"
            "    key: cloud.zone\n"
            "    value: zone-1\n");
}

TEST(YamlMarshal, SequencesAreBlockSequences) {
  const ConfigSlice v{{Secret("data"), Secret("is"), Secret("sensitive")}, {"data", "is", "not", "sensitive"}};
  const std::string text = MarshalOrDie(v);
  EXPECT_EQ(text,
            "censored:\n"
            "    -   '[REDACTED]'\n"
            "    -   '[REDACTED]'\n"
            "    -   '[REDACTED]'\n"
            "uncensored:\n"
            "    -   data\n"
            "    -   is\n"
            "    -   not\n"
            "    -   sensitive\n");
  // Reading back shows that the padding after "-" is layout and does not become part of the
  // strings.
  const YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["censored"].as<std::vector<std::string>>(), std::vector<std::string>(3, std::string(kMask)));
  EXPECT_EQ(back["uncensored"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"data", "is", "not", "sensitive"}));
}

struct Server {
  std::string Host;
  int Port = 0;
  static constexpr auto Fields() {
    // The tag is taken as it stands, giving "host_name"; Port has none, so its name is lower-cased
    // to "port".
    return std::tuple{record::Field(&Server::Host, "Host", {.yaml = "host_name"}),
                      record::Field(&Server::Port, "Port")};
  }
};

struct Nested {
  Server Primary;
  std::vector<Server> Replicas;
  std::vector<std::vector<int>> Matrix;
  std::map<std::string, int> Empty;
  std::vector<int> None;
  std::optional<int> Missing;
  // Keys come from the names passed here and not from the members: Missing is registered as
  // "MissingValue" and so appears as "missingvalue".
  static constexpr auto Fields() {
    return std::tuple{record::Field(&Nested::Primary, "Primary"), record::Field(&Nested::Replicas, "Replicas"),
                      record::Field(&Nested::Matrix, "Matrix"),   record::Field(&Nested::Empty, "Empty"),
                      record::Field(&Nested::None, "None"),       record::Field(&Nested::Missing, "MissingValue")};
  }
};

TEST(YamlMarshal, NestedCollectionsTagsAndEmptyValues) {
  // The second Matrix row is empty on purpose: it checks "[]" as an element of a sequence, while
  // None checks it as the value of a key.
  const Nested v{{"db", 5432}, {{"r1", 1}, {"r2", 2}}, {{1, 2}, {}}, {}, {}, std::nullopt};
  const std::string text = MarshalOrDie(v);
  EXPECT_EQ(text,
            "primary:\n"
            "    host_name: db\n"
            "    port: 5432\n"
            "replicas:\n"
            "    -   host_name: r1\n"
            "        port: 1\n"
            "    -   host_name: r2\n"
            "        port: 2\n"
            "matrix:\n"
            "    -\n"
            "        -   1\n"
            "        -   2\n"
            "    -\n"
            "        []\n"
            "empty:\n"
            "    {}\n"
            "none:\n"
            "    []\n"
            "missingvalue: ~\n");
  const YAML::Node back = YAML::Load(text);
  EXPECT_EQ(back["replicas"][1]["host_name"].as<std::string>(), "r2");
  EXPECT_EQ(back["matrix"][0][1].as<int>(), 2);
  // A key that had been left out would fail here; the entry must exist and hold a null.
  EXPECT_TRUE(back["missingvalue"].IsNull());
}

TEST(YamlMarshal, NumbersAndBooleansStayTheirType) {
  struct Numbers {
    bool On = false;
    // A stream would print this type as a character, so the expected "-3" depends on the integer
    // branch going through std::to_string.
    std::int8_t Small = 0;
    std::uint64_t Big = 0;
    double Whole = 0;
    double Tenth = 0;
    float Single = 0;
    double Huge = 0;
    double Inf = 0;
    double NaN = 0;
    static constexpr auto Fields() {
      return std::tuple{record::Field(&Numbers::On, "On"),       record::Field(&Numbers::Small, "Small"),
                        record::Field(&Numbers::Big, "Big"),     record::Field(&Numbers::Whole, "Whole"),
                        record::Field(&Numbers::Tenth, "Tenth"), record::Field(&Numbers::Single, "Single"),
                        record::Field(&Numbers::Huge, "Huge"),   record::Field(&Numbers::Inf, "Inf"),
                        record::Field(&Numbers::NaN, "NaN")};
    }
  };
  // The values sit at the edges of the number rules. The largest uint64_t does not fit a signed
  // type, 1 needs ".0" to stay a float, 0.1f must not be widened to a double first, and 1e300
  // already has an exponent and so gets no suffix.
  const Numbers v{true, -3,    std::numeric_limits<std::uint64_t>::max(), 1,           0.1,
                  0.1f, 1e300, -std::numeric_limits<double>::infinity(),  std::nan("")};
  const std::string text = MarshalOrDie(v);
  EXPECT_EQ(text,
            "'on': true\n"  // a YAML 1.1 boolean, even as a key
            "small: -3\n"
            "big: 18446744073709551615\n"
            "whole: 1.0\n"
            "tenth: 0.1\n"
            "single: 0.1\n"
            "huge: 1e+300\n"
            "inf: -.inf\n"
            "nan: .nan\n");
  const YAML::Node back = YAML::Load(text);
  // as<bool> looks at the text alone and would accept a quoted 'true' too, so the tag check that
  // follows is what proves the value was written plain.
  EXPECT_TRUE(back["on"].as<bool>());
  EXPECT_EQ(back["on"].Tag(), "?") << "the value true stays plain";
  EXPECT_EQ(back["small"].as<int>(), -3);
  // Exact equality is right here, because the shortest text reads back to the very same double.
  EXPECT_EQ(back["tenth"].as<double>(), 0.1);
  EXPECT_EQ(back["inf"].as<double>(), -std::numeric_limits<double>::infinity());
}

// ---- Scalars ------------------------------------------------------------------------

struct ScalarCase {
  // A std::string and not a C string, as one case holds a NUL byte.
  std::string text;
  yaml::ScalarStyle style;
};

using enum yaml::ScalarStyle;

// Entries must be valid UTF-8, since the tests expect the same bytes back, and none may be
// "other", which the key test adds itself. Near misses mark the borders of the rules: "-x" is
// plain but "- x" is not, "a:b" is plain but "a: b" is not, and "truely" merely starts like a
// reserved word. The NUL case passes its length, 8, or the string would end after "nul". The byte
// order mark is a separate literal because "\xBF" followed by "b" would read as one longer hex
// escape.
const ScalarCase kScalars[] = {
    // plain: read back as the same string by any reader
    {"not sensitive", kPlain},
    {"zone-1", kPlain},
    {"cloud.zone", kPlain},
    {"é", kPlain},
    {"日本語", kPlain},
    {"it's", kPlain},
    {"-x", kPlain},
    {"a:b", kPlain},
    {"a#b", kPlain},
    {"back\\slash", kPlain},
    {"truely", kPlain},
    // single-quoted: a plain scalar would mean something else, or be invalid
    {"[REDACTED]", kSingleQuoted},
    {"", kSingleQuoted},
    {"true", kSingleQuoted},
    {"False", kSingleQuoted},
    {"null", kSingleQuoted},
    {"NULL", kSingleQuoted},
    {"~", kSingleQuoted},
    {"yes", kSingleQuoted},
    {"No", kSingleQuoted},
    {"ON", kSingleQuoted},
    {"off", kSingleQuoted},
    {"y", kSingleQuoted},
    {"<<", kSingleQuoted},
    {"123", kSingleQuoted},
    {"-7", kSingleQuoted},
    {"0x1F", kSingleQuoted},
    {"0o17", kSingleQuoted},
    {"1e3", kSingleQuoted},
    {"+.5", kSingleQuoted},
    {"1_000", kSingleQuoted},
    {"1:20", kSingleQuoted},
    {"2024-01-01", kSingleQuoted},
    {".inf", kSingleQuoted},
    {"-.Inf", kSingleQuoted},
    {".NaN", kSingleQuoted},
    {" lead", kSingleQuoted},
    {"trail ", kSingleQuoted},
    {"a: b", kSingleQuoted},
    {"a #b", kSingleQuoted},
    {"x:", kSingleQuoted},
    {"-", kSingleQuoted},
    {"- x", kSingleQuoted},
    {"? x", kSingleQuoted},
    {": x", kSingleQuoted},
    {"---", kSingleQuoted},
    {"...", kSingleQuoted},
    {"{a}", kSingleQuoted},
    {"]", kSingleQuoted},
    {",", kSingleQuoted},
    {"#comment", kSingleQuoted},
    {"&anchor", kSingleQuoted},
    {"*alias", kSingleQuoted},
    {"!tag", kSingleQuoted},
    {"|", kSingleQuoted},
    {">", kSingleQuoted},
    {"'", kSingleQuoted},
    {"'quoted'", kSingleQuoted},
    {"\"", kSingleQuoted},
    {"%directive", kSingleQuoted},
    {"@at", kSingleQuoted},
    {"`tick", kSingleQuoted},
    {"tab\there", kSingleQuoted},
    // double-quoted: only escapes can carry these
    {"line\nbreak", kDoubleQuoted},
    {"trailing newline\n", kDoubleQuoted},
    {"cr\rlf", kDoubleQuoted},
    {std::string("nul\0byte", 8), kDoubleQuoted},
    {"bell\a", kDoubleQuoted},
    {"\x1b[31m", kDoubleQuoted},
    {"del\x7f", kDoubleQuoted},
    {"nel\xC2\x85", kDoubleQuoted},
    {"ls\xE2\x80\xA8", kDoubleQuoted},
    {"\xEF\xBB\xBF"
     "bom",
     kDoubleQuoted},
};

// Makes failure messages readable by writing bytes outside printable ASCII as hex. A backslash in
// the text is not doubled, so the result is for reading and cannot be turned back reliably.
std::string Describe(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, 0xE2 would be -30, and the shift below would index before the start of
    // the digit string.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F) {
      out += "\\x";
      // High half first: 0x1B gives 1 and then 11, so "\x1b".
      out += "0123456789abcdef"[b >> 4];
      out += "0123456789abcdef"[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The style that yaml-cpp's reader saw: a plain scalar has the tag "?", a quoted one "!".
yaml::ScalarStyle StyleOnTheWire(std::string_view written) {
  // The first byte is enough for a scalar that stands alone, because CanBePlain refuses a text
  // that starts with either quote.
  if (written.starts_with('\'')) return kSingleQuoted;
  if (written.starts_with('"')) return kDoubleQuoted;
  return kPlain;
}

TEST(YamlScalar, EachAwkwardStringReadsBackAsTheSameString) {
  for (const ScalarCase& c : kScalars) {
    const std::string name = Describe(c.text);
    EXPECT_EQ(yaml::ChooseScalarStyle(c.text), c.style) << name;

    // Alone, as a map value and as a map key.
    const std::string alone = MarshalOrDie(c.text);
    // The chooser's answer alone is not enough: for a plain text that WritesAsItIs refuses, such
    // as "é", the emitter decides the style itself.
    EXPECT_EQ(StyleOnTheWire(alone), c.style) << name << " written as " << Describe(alone);
    const YAML::Node scalar = YAML::Load(alone);
    // Without its quotes "a: b" would load as a map and "- x" as a sequence, and the scalar checks
    // below would mean nothing.
    ASSERT_TRUE(scalar.IsScalar()) << name;
    EXPECT_EQ(scalar.Scalar(), c.text) << name;
    // The reader gives both quoted styles the tag "!", so single and double quotes are told apart
    // by StyleOnTheWire above.
    EXPECT_EQ(scalar.Tag(), c.style == kPlain ? "?" : "!") << name;

    const std::string as_value = MarshalOrDie(std::map<std::string, std::string>{{"k", c.text}});
    EXPECT_EQ(YAML::Load(as_value)["k"].as<std::string>(), c.text) << name << " in " << Describe(as_value);

    // The second entry makes the size check useful: a key that was lost or misread as structure
    // would not leave two entries. Sorting puts "123" before "other" and "truely" after it, so
    // keys are tried in both positions.
    const std::string as_key = MarshalOrDie(std::map<std::string, int>{{c.text, 1}, {"other", 2}});
    const YAML::Node keys = YAML::Load(as_key);
    ASSERT_TRUE(keys.IsMap()) << name << " in " << Describe(as_key);
    EXPECT_EQ(keys.size(), 2u) << name;
    EXPECT_EQ(keys[c.text].as<int>(), 1) << name << " in " << Describe(as_key);
  }
}

// yaml-cpp's output for `text` written by `write`, alone, as a key and a value of a
// block map, and in a flow sequence and a flow map.
template <class Write>
std::vector<std::string> WrittenInEveryPlace(const std::string& text, const Write& write) {
  std::vector<std::string> written;
  // Each place starts with a fresh emitter, so no state or error from one carries over to the
  // next.
  const auto emit = [&](auto&& place) {
    YAML::Emitter out;
    place(out);
    // An emitter error is recorded as text, so a failure in just one of the two writers shows up
    // as a difference.
    written.push_back(out.good() ? out.c_str() : "error: " + out.GetLastError());
  };
  emit([&](YAML::Emitter& out) { write(out, text); });
  emit([&](YAML::Emitter& out) {
    out << YAML::BeginMap << YAML::Key;
    write(out, text);
    out << YAML::Value;
    write(out, text);
    out << YAML::EndMap;
  });
  emit([&](YAML::Emitter& out) {
    // Inside a flow collection a comma or bracket would end a plain scalar, so "a,b" has to be
    // quoted here although it is plain in a block map. Writing it twice covers both the first
    // element and one after a separator.
    out << YAML::Flow << YAML::BeginSeq;
    write(out, text);
    write(out, text);
    out << YAML::EndSeq;
  });
  emit([&](YAML::Emitter& out) {
    out << YAML::Flow << YAML::BeginMap << YAML::Key;
    write(out, text);
    out << YAML::Value;
    write(out, text);
    out << YAML::EndMap;
  });
  return written;
}

// WriteString writes most plain texts itself, past yaml-cpp's own check: the
// output must be the one yaml-cpp's automatic choice gives, wherever the text stands.
TEST(YamlScalar, APlainTextIsWrittenAsYamlCppWouldWriteIt) {
  // The first five hold a flow indicator or a non-ASCII letter, so WriteString leaves them to
  // yaml-cpp. The last two straddle the length limit: 1024 characters are written directly, while
  // 1025 go through the emitter, which uses the long key form.
  std::vector<std::string> texts{
      "a,b", "x{y}", "in[side]", "ends]", "café", std::string(1024, 'k'), std::string(1025, 'k')};
  for (const ScalarCase& c : kScalars) {
    // Quoted cases are left out, since WriteString forces their style while the bare << used for
    // comparison lets yaml-cpp choose its own.
    if (c.style == kPlain) texts.push_back(c.text);
  }
  for (const std::string& text : texts) {
    // Were a text no longer plain, the comparison below would be testing the quoting branches
    // instead.
    ASSERT_EQ(yaml::ChooseScalarStyle(text), kPlain) << Describe(text);
    const auto by_us = WrittenInEveryPlace(text,
                                           [](YAML::Emitter& out, const std::string& t) { yaml::WriteString(out, t); });
    const auto by_yaml_cpp = WrittenInEveryPlace(text, [](YAML::Emitter& out, const std::string& t) { out << t; });
    EXPECT_EQ(by_us, by_yaml_cpp) << Describe(text);
  }
}

TEST(YamlScalar, BadUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Every bad byte gets its own U+FFFD, the bytes EF BF BD: the three bytes of the surrogate give
  // three, and the two left of the cut sequence give two.
  const Case cases[] = {
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"cut\xE2\x82", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},            // truncated sequence
      {"ok\xE2\x82\xAC", "ok\xE2\x82\xAC"},                      // a valid euro sign stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yaml::ToValidUtf8(c.in), c.want) << Describe(c.in);
    // The same replacement must happen on the way through Marshal, where WriteString repairs the
    // text before it picks a style.
    EXPECT_EQ(YAML::Load(MarshalOrDie(c.in)).Scalar(), c.want) << Describe(c.in);
  }
}

// ---- Errors -------------------------------------------------------------------------

TEST(YamlMarshal, FailingHookIsAnErrorWithPathAndHookText) {
  struct Holder {
    std::vector<HookFailsWithErrorCode> Items;
    std::map<std::string, HookFailsWithError> ByName;
    static constexpr auto Fields() {
      return std::tuple{record::Field(&Holder::Items, "Items"),
                        record::Field(&Holder::ByName, "ByName", {.yaml = "by"})};
    }
  };
  // Both items would fail, yet the path says [0], because EmitSequence returns at the first error.
  const auto by_code = yaml::Marshal(Holder{{{}, {}}, {}});
  ASSERT_TRUE(by_code.err);
  EXPECT_THAT(by_code.err.Message(), HasSubstr("yaml: MarshalText failed for"));
  EXPECT_THAT(by_code.err.Message(),
              HasSubstr("at .items[0]: " + std::make_error_code(std::errc::permission_denied).message()));
  // The emitter had already taken the "items" key by then, but no partial text may come out with
  // an error.
  EXPECT_TRUE(by_code.value.empty());

  // An empty Items calls no hook, so the writer gets as far as the map. The path uses the tag "by"
  // and the entry's position, {#0}.
  const auto by_error = yaml::Marshal(Holder{{}, {{"key", {}}}});
  ASSERT_TRUE(by_error.err);
  EXPECT_THAT(by_error.err.Message(), HasSubstr("at .by{#0}: vault sealed"));
  // A map key is data, so it stays out of the message.
  EXPECT_THAT(by_error.err.Message(), Not(HasSubstr("key")));
}

TEST(YamlMarshal, AnUnwindingOutOfAHookPassesAndOtherExceptionsBecomeErrors) {
  struct Holder {
    std::map<std::string, HookRuns> Hooked;
    static constexpr auto Fields() { return std::tuple{record::Field(&Holder::Hooked, "Hooked")}; }
  };
  for (const HookExit& exit : kHookExits) {
    // The hook sits in a map within a record, so what it throws has to leave through EmitMap and
    // EmitRecord before Marshal catches it.
    const Holder holder{{{"key", {exit.action}}}};
    if (exit.passes) {
      EXPECT_THROW(static_cast<void>(yaml::Marshal(holder)), StopTheTest) << exit.name;
    } else {
      // Declared outside the macro, whose statement has a scope of its own, so that the error can
      // be read afterwards.
      base::Result<std::string> written;
      EXPECT_NO_THROW(written = yaml::Marshal(holder)) << exit.name;
      // This is the wording of Marshal's catch-all, which names the type but not the exception's
      // text.
      EXPECT_THAT(written.err.Message(), HasSubstr("yaml: cannot write")) << exit.name;
    }
  }
}

// The C library's unwinding of an ending thread passes too.
TEST(YamlMarshal, AThreadEndingInAHookEnds) {
  std::atomic<bool> returned{false};
  std::thread thread([&returned] {
    // With glibc, pthread_exit unwinds the stack through the catch (...) in Marshal, and a handler
    // that swallowed this unwinding would abort the whole process.
    static_cast<void>(yaml::Marshal(HookRuns{[] { ::pthread_exit(nullptr); }}));
    returned = true;
  });
  thread.join();
  // The flag is set after Marshal returns, so false means the thread ended within the hook.
  EXPECT_FALSE(returned);
}

}  // namespace
