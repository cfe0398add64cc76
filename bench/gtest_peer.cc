// The work of hushval.test written with GoogleTest, as a yardstick for the whole
// program's time (bench/run.sh times both, interleaved): the same four tests (the
// 36 subtests of TestStringFmt as value-parameterised cases), and the same three
// usage examples, each printing through the same encoders while GoogleTest captures
// its standard output, compared with the same expected text. It has no leak check:
// GoogleTest has none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hex/hex.h"
#include "hushval/opaque.h"
#include "json/json.h"
#include "record/record.h"
#include "verb/verb.h"
#include "yaml/yaml.h"

namespace {

using hushval::String;

// The keys in Fields must stay equal to those in the JSON test's expected text; the member names
// are capitalised, the encoded keys are not.
struct TestStruct {
  String Opaque;
  std::string Plain;

  static constexpr auto Fields() {
    return std::tuple{
        record::Field(&TestStruct::Opaque, "Opaque", {.json = "opaque", .yaml = "opaque"}),
        record::Field(&TestStruct::Plain, "Plain", {.json = "plain", .yaml = "plain"}),
    };
  }
};

const TestStruct example{String("opaque"), "plain"};

std::vector<String> Examples() {
  return {String("opaque"), String("s"), String("veryveryveryveryveryveryveryveryveryverylong")};
}

// Spelled out here instead of being read back from a String, so a change of the mask in the
// library fails these tests.
const std::string_view kMask = "[REDACTED]";

// ---- The four tests ----

TEST(String, MarshalText) {
  for (const String& e : Examples()) {
    const auto [text, err] = e.MarshalText();
    ASSERT_FALSE(err) << err.message();
    // Compared as strings, so a mismatch prints readable text and not a list of byte values.
    EXPECT_EQ(std::string(kMask), std::string(text.begin(), text.end()));
  }
}

TEST(String, JSON) {
  const auto [encoded, err] = json::Marshal(example);
  ASSERT_FALSE(err) << err.Message();
  // Both sides are parsed first, so key order and spacing in the encoder's output cannot fail the
  // test; only keys and values count.
  EXPECT_EQ(nlohmann::json::parse(R"({"opaque":"[REDACTED]","plain":"plain"})"), nlohmann::json::parse(encoded));
}

struct FmtCase {
  std::string held;
  std::string verb;
  bool revealed;  // the plain conversion instead of the String
};

// Each of the three values gives six masked cases, then six revealed ones: 3 * (6 + 6) = 36.
std::vector<FmtCase> FmtCases() {
  const std::vector<std::string> verbs = {"%s", "%q", "%v", "%#v", "%+v", "%x"};
  std::vector<FmtCase> cases;
  for (const String& e : Examples()) {
    const std::string held = static_cast<std::string>(e);
    for (const std::string& v : verbs) cases.push_back({held, v, false});
    for (const std::string& v : verbs) cases.push_back({held, v, true});
  }
  return cases;
}

class StringFmt : public ::testing::TestWithParam<FmtCase> {};

TEST_P(StringFmt, ShowsOnlyTheMaskOrTheRevealedText) {
  const FmtCase& c = GetParam();
  if (!c.revealed) {
    // The expected side sends the mask through the same formatter and verb, so %q expects a quoted
    // mask and %x the hex of its ten bytes. This checks that a String is treated as its mask, not
    // that the verb itself is right; the revealed half below checks the verbs.
    EXPECT_EQ(verb::Sprintf(c.verb, std::string(kMask)), verb::Sprintf(c.verb, String(c.held)));
    return;
  }
  // Expected text is built without the formatter. For "s": %s, %v and %+v give s, %q and %#v give
  // "s" in quotes, and %x gives 73. Adding bare quotes suffices only while no example value holds
  // a character that quoting would escape.
  std::string expected;
  if (c.verb == "%s" || c.verb == "%v" || c.verb == "%+v") {
    expected = c.held;
  } else if (c.verb == "%q" || c.verb == "%#v") {
    expected = "\"" + c.held + "\"";
  } else {
    expected = hex::EncodeToString(c.held);
  }
  EXPECT_EQ(expected, verb::Sprintf(c.verb, c.held));
}

INSTANTIATE_TEST_SUITE_P(Verbs, StringFmt, ::testing::ValuesIn(FmtCases()));

TEST(String, MarshalBinary) {
  for (const String& e : Examples()) {
    const auto [bytes, err] = e.MarshalBinary();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(std::vector<std::uint8_t>(kMask.begin(), kMask.end()), bytes);
  }
}

// ---- The three usage examples ----

struct ExampleConfigString {
  String Censored;
  std::string Uncensored;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&ExampleConfigString::Censored, "Censored"),
                      record::Field(&ExampleConfigString::Uncensored, "Uncensored")};
  }
};

struct ExampleConfigSlice {
  std::vector<String> Censored;
  std::vector<std::string> Uncensored;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&ExampleConfigSlice::Censored, "Censored"),
                      record::Field(&ExampleConfigSlice::Uncensored, "Uncensored")};
  }
};

struct ExampleConfigMap {
  std::map<std::string, String> Censored;
  std::map<std::string, std::string> Uncensored;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&ExampleConfigMap::Censored, "Censored", {.config = "censored"}),
                      record::Field(&ExampleConfigMap::Uncensored, "Uncensored")};
  }
};

// Text that is empty or all whitespace gives an empty view. Otherwise, for " ab\n", begin is 1 and
// the last kept index 2, so the length is 2 - 1 + 1 = 2. The result points into the argument,
// which must outlive it.
std::string_view Trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

TEST(Example, OpaqueString) {
  testing::internal::CaptureStdout();
  ExampleConfigString cfg;
  const base::Error err = json::Unmarshal(
      "{\n\t\t\"censored\":   \"sensitive\",\n\t\t\"uncensored\": \"not sensitive\"\n\t}", cfg);
  auto [encoded, yaml_err] = yaml::Marshal(cfg);
  std::cout << verb::Sprintf("encoded cfg (YAML) is:\n%s\n\n", encoded);
  // The capture ends before the first ASSERT, because a failing ASSERT returns from the test and
  // would leave standard output captured; GoogleTest allows one capture at a time.
  const std::string captured = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(yaml_err) << yaml_err.Message();
  // YAML needs the quotes around the mask, since a bare leading bracket would open a list.
  EXPECT_EQ(Trimmed("encoded cfg (YAML) is:\ncensored: '[REDACTED]'\nuncensored: not sensitive\n"), Trimmed(captured));
}

TEST(Example, OpaqueSlice) {
  testing::internal::CaptureStdout();
  const ExampleConfigSlice cfg{
      .Censored = {String("data"), String("is"), String("sensitive")},
      .Uncensored = {"data", "is", "not", "sensitive"},
  };
  auto [encoded, err] = json::MarshalIndent(cfg, "", "  ");
  std::cout << verb::Sprintf("encoded cfg (JSON) is\n%s\n\n", encoded);
  const std::string captured = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  // Masking works per element, so the list's length stays visible: three Strings give three masks.
  EXPECT_EQ(Trimmed("encoded cfg (JSON) is\n{\n  \"Censored\": [\n    \"[REDACTED]\",\n    \"[REDACTED]\",\n"
                    "    \"[REDACTED]\"\n  ],\n  \"Uncensored\": [\n    \"data\",\n    \"is\",\n    \"not\",\n"
                    "    \"sensitive\"\n  ]\n}\n"),
            Trimmed(captured));
}

TEST(Example, OpaqueMap) {
  testing::internal::CaptureStdout();
  const ExampleConfigMap cfg{
      .Censored = {{"token", String("classifiedword")}},
      .Uncensored = {{"key", "cloud.zone"}, {"value", "zone-1"}},
  };
  auto [encoded, err] = yaml::Marshal(cfg);
  std::cout << verb::Sprintf("encoded cfg (YAML) is:\n%s\n\n", encoded);
  const std::string captured = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err) << err.Message();
  // Only map values are masked; the key token is shown. std::map iterates in key order, so key
  // comes before value however the initialiser lists them.
  EXPECT_EQ(Trimmed("encoded cfg (YAML) is:\ncensored:\n    token: '[REDACTED]'\nuncensored:\n    key: cloud.zone\n"
                    "    value: zone-1\n"),
            Trimmed(captured));
}

}  // namespace
