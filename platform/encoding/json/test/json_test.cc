/*
 * Checks JSON encoding and decoding from the outside, by comparing whole texts, error messages and
 * field values. The record types at the top serve both halves: the encoding tests marshal them,
 * and the decoding tests fill them from literal documents. Two promises run through the tests: a
 * hooked field is written as a mask but read as its real text, and an error names a place without
 * quoting the input. Decoding adds to what its target already holds, so a target is preloaded
 * where a test checks what survives.
 */
#include "json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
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

// Reads the text behind the mask. The conversion is explicit, so the cast is required, and it lets
// the decoding tests see what was really stored.
std::string Held(const Secret& s) { return static_cast<std::string>(s); }

// The tag of Hidden shares nothing with the field name, so the output shows which of the two named
// the member.
struct Opaque {
  Secret Hidden;
  std::string Plain;
  static constexpr auto Fields() {
    return std::tuple{record::Field(&Opaque::Hidden, "Hidden", {.json = "opaque"}),
                      record::Field(&Opaque::Plain, "Plain", {.json = "plain"})};
  }
};

// Has no tags, so its members are called Port and Host. The optional Host lets a test tell an
// absent value, written as null, from an empty string.
struct Inner {
  int Port = 0;
  std::optional<std::string> Host;
  static constexpr auto Fields() {
    return std::tuple{record::Field(&Inner::Port, "Port"), record::Field(&Inner::Host, "Host")};
  }
};

// A record with one field of each kind the decoder handles.
struct Everything {
  Secret Token;
  std::string Name;
  bool Enabled = false;
  // The three integers differ in width and sign, so that each has limits of its own to test: -128
  // to 127, 0 to 65535, and the full signed 64-bit range.
  std::int8_t Small = 0;
  std::uint16_t Count = 0;
  std::int64_t Big = 0;
  double Ratio = 0;
  // Narrower than the double that the parser produces, so a number can parse well and still not
  // fit here.
  float Ratio32 = 0;
  std::vector<int> Numbers;
  std::vector<Secret> Keys;
  std::map<std::string, std::string> Labels;
  std::optional<int> Limit;
  Inner Server;
  std::vector<Inner> Replicas;
  // nlohmann::json is a different type from json::Value, which is the ordered variant, so this
  // field exercises the library's own conversion between them.
  nlohmann::json Extra;
  // The order of this list is the order of the members in the output. Only Token has a tag; the
  // other members take the field name given here.
  static constexpr auto Fields() {
    return std::tuple{record::Field(&Everything::Token, "Token", {.json = "token"}),
                      record::Field(&Everything::Name, "Name"),
                      record::Field(&Everything::Enabled, "Enabled"),
                      record::Field(&Everything::Small, "Small"),
                      record::Field(&Everything::Count, "Count"),
                      record::Field(&Everything::Big, "Big"),
                      record::Field(&Everything::Ratio, "Ratio"),
                      record::Field(&Everything::Ratio32, "Ratio32"),
                      record::Field(&Everything::Numbers, "Numbers"),
                      record::Field(&Everything::Keys, "Keys"),
                      record::Field(&Everything::Labels, "Labels"),
                      record::Field(&Everything::Limit, "Limit"),
                      record::Field(&Everything::Server, "Server"),
                      record::Field(&Everything::Replicas, "Replicas"),
                      record::Field(&Everything::Extra, "Extra")};
  }
};

// Uses EXPECT, because gtest's ASSERT macros return without a value and so need a void function.
// After a failure the caller goes on with an empty text, and its own comparison fails as well.
template <class T>
std::string MarshalOrDie(const T& v) {
  auto [text, err] = json::Marshal(v);
  EXPECT_FALSE(err) << err.Message();
  return text;
}

// ---- Encoding ---------------------------------------------------------------------

TEST(JsonMarshal, HookedFieldIsTheMaskAndTagsNameTheMembers) {
  const Opaque v{Secret("opaque"), "plain"};
  EXPECT_EQ(MarshalOrDie(v), R"({"opaque":"[REDACTED]","plain":"plain"})");
}

TEST(JsonMarshal, HookWinsOverExplicitStringConversionEverywhere) {
  // nlohmann alone would write the held text through the explicit operator std::string.
  const std::string held = "classifiedword";
  EXPECT_EQ(MarshalOrDie(Secret(held)), R"("[REDACTED]")");
  // The default Secret gives the same mask as a filled one, so the output does not reveal whether
  // a secret is set. In the map below, the key stays readable and only the value is masked.
  EXPECT_EQ(MarshalOrDie(std::vector<Secret>{Secret(held), Secret()}), R"(["[REDACTED]","[REDACTED]"])");
  EXPECT_EQ(MarshalOrDie(std::map<std::string, Secret>{{"token", Secret(held)}}), R"({"token":"[REDACTED]"})");
  EXPECT_EQ(MarshalOrDie(std::optional<Secret>(Secret(held))), R"("[REDACTED]")");
}

TEST(JsonMarshal, FieldNamesWithoutTagsKeepTheirCase) {
  // The second map is listed as value, key but comes out as key, value: std::map iterates in
  // ascending key order, and EncodeMap appends in that order.
  const ConfigMap v{{{"token", Secret("classifiedword")}}, {{"value", "zone-1"}, {"key", "cloud.zone"}}};
  EXPECT_EQ(MarshalOrDie(v),
            R"({"Censored":{"token":"[REDACTED]"},"Uncensored":{"key":"cloud.zone","value":"zone-1"}})");
}

TEST(JsonMarshal, ScalarsAndContainers) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  };
  // The variable gives the null a char pointer type. A bare nullptr would deduce std::nullptr_t
  // and would not test the null check for C strings.
  const char* no_text = nullptr;
  // The bad UTF-8 literals are split before the b because a hex escape takes in all the hex digits
  // that follow it, and b is one. The uint64 case shows that a value above the signed 64-bit range
  // keeps its sign and all its digits.
  const Case cases[] = {
      {"string", json::Marshal(std::string("a\"b\\c\n")), R"("a\"b\\c\n")"},
      {"string_view", json::Marshal(std::string_view("sv")), R"("sv")"},
      {"literal", json::Marshal("lit"), R"("lit")"},
      {"null char pointer", json::Marshal(no_text), "null"},
      {"non-ASCII stays UTF-8", json::Marshal(std::string("zoné")), "\"zoné\""},
      {"bad UTF-8 becomes U+FFFD",
       json::Marshal(std::string("a\xff"
                                 "b")),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"bool", json::Marshal(true), "true"},
      {"int", json::Marshal(-42), "-42"},
      {"uint64 max", json::Marshal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"double", json::Marshal(0.1), "0.1"},
      {"empty optional", json::Marshal(std::optional<int>()), "null"},
      {"std::array", json::Marshal(std::array<int, 3>{1, 2, 3}), "[1,2,3]"},
      {"empty vector", json::Marshal(std::vector<int>()), "[]"},
      {"empty map", json::Marshal(std::map<std::string, int>()), "{}"},
      {"vector of records", json::Marshal(std::vector<Inner>{{1, "a"}, {2, std::nullopt}}),
       R"([{"Port":1,"Host":"a"},{"Port":2,"Host":null}])"},
      {"nlohmann fallback", json::Marshal(nlohmann::json{{"x", 1}}), R"({"x":1})"},
  };
  for (const Case& c : cases) {
    // The name is streamed into both checks because all cases share these two lines, and a failure
    // would otherwise not tell which case it came from.
    EXPECT_FALSE(c.got.err) << c.name << ": " << c.got.err.Message();
    EXPECT_EQ(c.got.value, c.want) << c.name;
  }
}

TEST(JsonMarshal, NonFiniteNumbersAreErrorsWithTheirPath) {
  struct Ratios {
    double Ratio = 0;
    std::vector<float> Series;
    static constexpr auto Fields() {
      return std::tuple{record::Field(&Ratios::Ratio, "Ratio"), record::Field(&Ratios::Series, "Series")};
    }
  };
  // The NaN sits in a field directly below the root, so the path has a single step. The message
  // uses the C++ type of the field, double here and float below.
  const auto nan = json::Marshal(Ratios{std::nan(""), {}});
  ASSERT_TRUE(nan.err);
  EXPECT_EQ(nan.err.Message(), "json: cannot encode a non-finite double at .Ratio");

  // The finite 1.0f at index 0 passes, so the error must name index 1. The failure arises while
  // the tree is built, before any indented text is written.
  const auto inf = json::MarshalIndent(Ratios{1, {1.0f, std::numeric_limits<float>::infinity()}}, "", "  ");
  ASSERT_TRUE(inf.err);
  EXPECT_EQ(inf.err.Message(), "json: cannot encode a non-finite float at .Series[1]");
}

TEST(JsonMarshal, FailingHookIsAnErrorWithPathAndHookText) {
  struct Holder {
    std::vector<HookFailsWithErrorCode> Items;
    std::map<std::string, HookFailsWithError> ByName;
    static constexpr auto Fields() {
      return std::tuple{record::Field(&Holder::Items, "Items", {.json = "items"}),
                        record::Field(&Holder::ByName, "ByName")};
    }
  };
  // The path says items, the tag, and not Items: EncodeRecord adds the same name to the path that
  // it uses for the member.
  const auto by_code = json::Marshal(Holder{{HookFailsWithErrorCode()}, {}});
  ASSERT_TRUE(by_code.err);
  EXPECT_THAT(by_code.err.Message(), HasSubstr("MarshalText failed"));
  EXPECT_THAT(by_code.err.Message(), HasSubstr("at .items[0]: "));
  EXPECT_THAT(by_code.err.Message(), HasSubstr(std::make_error_code(std::errc::permission_denied).message()));

  // Both entries would fail, but EncodeMap returns at the first, so the position is 0. Entries are
  // reported by position and not by key, since a key may itself be confidential.
  const auto by_error = json::MarshalIndent(Holder{{}, {{"a", {}}, {"b", {}}}}, "", "  ");
  ASSERT_TRUE(by_error.err);
  EXPECT_THAT(by_error.err.Message(), HasSubstr("at .ByName{#0}: vault sealed"));
  // The failed call returns a default string and not the part of the document that was finished
  // before the error.
  EXPECT_TRUE(by_error.value.empty());
}

// ToValue has the catch block that sorts the two outcomes, and the four encoders reach it through
// both text functions, directly, and with the hook inside a vector.
TEST(JsonMarshal, AnUnwindingOutOfAHookPassesAndOtherExceptionsBecomeErrors) {
  struct Holder {
    HookRuns Hooked;
    static constexpr auto Fields() { return std::tuple{record::Field(&Holder::Hooked, "Hooked")}; }
  };
  for (const HookExit& exit : kHookExits) {
    // The hook runs the action it is given, so one record type serves all the ways of leaving a
    // hook. `passes` tells which of them must come out as an exception.
    const Holder holder{{exit.action}};
    const std::function<base::Error()> encoders[] = {
        [&] { return json::Marshal(holder).err; },
        [&] { return json::MarshalIndent(holder, "", "  ").err; },
        [&] { return json::ToValue(holder).err; },
        [&] { return json::ToValue(std::vector<HookRuns>{{exit.action}}).err; },
    };
    for (const auto& encode : encoders) {
      if (exit.passes) {
        EXPECT_THROW((void)encode(), StopTheTest) << exit.name;
      } else {
        base::Error err;
        // The assignment happens inside the macro so that the call runs once and its error can
        // still be examined on the next line.
        EXPECT_NO_THROW(err = encode()) << exit.name;
        EXPECT_THAT(err.Message(), HasSubstr("json: cannot encode")) << exit.name;
      }
    }
  }
}

// A hook whose thread ends (cancelled, or pthread_exit): the C library's unwinding
// passes too, and the thread ends without its program being aborted.
TEST(JsonMarshal, AThreadEndingInAHookEnds) {
  // Stays false only if Marshal never returns to the lambda. Had the unwinding been turned into an
  // error value, the next statement would run and set it.
  std::atomic<bool> returned{false};
  std::thread thread([&returned] {
    static_cast<void>(json::Marshal(HookRuns{[] { ::pthread_exit(nullptr); }}));
    returned = true;
  });
  // The join must come before the check: it returns only once the thread has ended, so the flag
  // can no longer change.
  thread.join();
  EXPECT_FALSE(returned);
}

// ---- Indented layout --------------------------------------------------------------

TEST(JsonMarshalIndent, SliceUsageExampleLayout) {
  // The three secrets differ in length, yet each yields the same mask, so the layout gives no hint
  // of their size.
  const ConfigSlice v{{Secret("data"), Secret("is"), Secret("sensitive")}, {"data", "is", "not", "sensitive"}};
  auto [text, err] = json::MarshalIndent(v, "", "  ");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text,
            "{\n"
            "  \"Censored\": [\n"
            "    \"[REDACTED]\",\n"
            "    \"[REDACTED]\",\n"
            "    \"[REDACTED]\"\n"
            "  ],\n"
            "  \"Uncensored\": [\n"
            "    \"data\",\n"
            "    \"is\",\n"
            "    \"not\",\n"
            "    \"sensitive\"\n"
            "  ]\n"
            "}");
}

// The prefix and the indent are chosen to differ from each other and from blanks, so a mix-up
// shows. The element 1 is at depth 3 and gets the prefix once and the tab three times, while the
// opening brace gets neither.
TEST(JsonMarshalIndent, ArbitraryPrefixAndIndentAndEmptyContainers) {
  struct Nested {
    std::map<std::string, std::vector<int>> Groups;
    std::vector<int> None;
    Inner Server;
    static constexpr auto Fields() {
      return std::tuple{record::Field(&Nested::Groups, "Groups"), record::Field(&Nested::None, "None"),
                        record::Field(&Nested::Server, "Server")};
    }
  };
  // The empty vector under b and the empty None must stay on their member's line as [], since the
  // writer breaks lines only inside containers that hold something.
  const Nested v{{{"a", {1, 2}}, {"b", {}}}, {}, {8080, std::nullopt}};
  auto [text, err] = json::MarshalIndent(v, "// ", "\t");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(text,
            "{\n"
            "// \t\"Groups\": {\n"
            "// \t\t\"a\": [\n"
            "// \t\t\t1,\n"
            "// \t\t\t2\n"
            "// \t\t],\n"
            "// \t\t\"b\": []\n"
            "// \t},\n"
            "// \t\"None\": [],\n"
            "// \t\"Server\": {\n"
            "// \t\t\"Port\": 8080,\n"
            "// \t\t\"Host\": null\n"
            "// \t}\n"
            "// }");
}

TEST(JsonMarshalIndent, ScalarsHaveNoLineBreaks) {
  // A scalar at the root never reaches NewLine, so the prefix does not appear at all.
  EXPECT_EQ(json::MarshalIndent(std::string("x"), ">", "  ").value, "\"x\"");
  // An empty indent removes the blanks but not the line breaks: the element and the closing
  // bracket still get lines of their own.
  EXPECT_EQ(json::MarshalIndent(std::vector<int>{7}, "", "").value, "[\n7\n]");
}

// With no prefix and an indent of two blanks the layout must equal nlohmann's dump(2), which makes
// the library an independent check on the hand-written one. Fields left at their defaults add
// nulls and empty containers to the comparison.
TEST(JsonMarshalIndent, AgreesWithNlohmannTwoBlankLayout) {
  Everything v;
  v.Name = "n";
  v.Numbers = {1, 2};
  v.Labels = {{"k", "v"}};
  v.Replicas = {{1, "h"}};
  auto [tree, err] = json::ToValue(v);
  ASSERT_FALSE(err);
  EXPECT_EQ(json::MarshalIndent(v, "", "  ").value, tree.dump(2));
}

// ---- Decoding ---------------------------------------------------------------------

TEST(JsonUnmarshal, StringUsageExampleFillsTheHookedField) {
  const std::string raw = "{\n\t\t\"censored\":   \"sensitive\",\n\t\t\"uncensored\": \"not sensitive\"\n\t}";
  // Pins the length of the sample, so an edit that changes its tabs or blanks in number is
  // noticed.
  ASSERT_EQ(raw.size(), 65u);
  ConfigString cfg;
  const base::Error err = json::Unmarshal(raw, cfg);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Held(cfg.Censored), "sensitive");
  EXPECT_EQ(cfg.Uncensored, "not sensitive");
}

// The four spellings cover the exact name and three that match only after folding. Each starts
// with a fresh record, so a value from the round before cannot hide a miss.
TEST(JsonUnmarshal, MemberNamesMatchWithoutRegardToCase) {
  for (const char* name : {"Censored", "censored", "CENSORED", "cEnSoReD"}) {
    ConfigString cfg;
    const std::string doc = std::string("{\"") + name + "\": \"x\"}";
    ASSERT_FALSE(json::Unmarshal(doc, cfg)) << name;
    EXPECT_EQ(Held(cfg.Censored), "x") << name;
  }
  ConfigString cfg;
  // EqualFold compares lengths first: the keys have 7 and 9 characters against 8 in Censored, so
  // neither fits. Members that match no field are skipped and are not an error.
  ASSERT_FALSE(json::Unmarshal(R"({"censore": "x", "Censoredd": "y"})", cfg));
  EXPECT_EQ(Held(cfg.Censored), "") << "a near-miss is no match";
}

TEST(JsonUnmarshal, ExactMatchWinsOverCaseFoldedInEitherOrder) {
  // The first document has folded matches on both sides of the exact one, so neither a first-wins
  // nor a last-wins rule would pass. FindMember looks for the exact name in a pass of its own.
  for (const char* doc : {R"({"censored": "folded", "Censored": "exact", "CENSORED": "folded"})",
                          R"({"Censored": "exact", "censored": "folded"})"}) {
    ConfigString cfg;
    ASSERT_FALSE(json::Unmarshal(doc, cfg)) << doc;
    EXPECT_EQ(Held(cfg.Censored), "exact") << doc;
  }
}

TEST(JsonUnmarshal, MemberNamingOneFieldExactlyIsNotFoldedIntoAnother) {
  struct TwoCases {
    std::string Name;
    std::string NAME;
    static constexpr auto Fields() {
      return std::tuple{record::Field(&TwoCases::Name, "Name"), record::Field(&TwoCases::NAME, "NAME")};
    }
  };
  // For the field Name, the key NAME folds alike but is another field's exact name, so FindMember
  // passes over it and Name keeps its value.
  TwoCases exact{"keep", "keep"};
  ASSERT_FALSE(json::Unmarshal(R"({"NAME": "upper"})", exact));
  EXPECT_EQ(exact.Name, "keep");
  EXPECT_EQ(exact.NAME, "upper");

  // The key name is nobody's exact name. Name takes it by folding, and NAME gets nothing because
  // an earlier field folds to the same text.
  TwoCases folded{"keep", "keep"};
  ASSERT_FALSE(json::Unmarshal(R"({"name": "lower"})", folded));
  EXPECT_EQ(folded.Name, "lower") << "the first field that folds alike takes it";
  EXPECT_EQ(folded.NAME, "keep");
}

TEST(JsonUnmarshal, FillsEveryKindOfField) {
  Everything v;
  // The old contents show two different rules: a map keeps entries that the document does not
  // mention and replaces those it does, while a vector is replaced whole, so three nines give way
  // to two elements.
  v.Labels = {{"old", "stays"}, {"k", "replaced"}};
  v.Numbers = {9, 9, 9};
  // The integers sit on the limits of their types: -128, 65535 and the lowest 64-bit value must
  // all be accepted. Ratio is given as 2, without a fraction, to show that a whole number may fill
  // a double.
  const base::Error err = json::Unmarshal(R"({
    "TOKEN": "s3cret", "unknown": {"deep": [1, 2, {"x": null}]}, "Name": "svc",
    "Enabled": true, "Small": -128, "Count": 65535, "Big": -9223372036854775808,
    "Ratio": 2, "Ratio32": 0.5, "Numbers": [1, 2], "Keys": ["a", "b"],
    "Labels": {"k": "v", "n": "w"}, "Limit": 5,
    "Server": {"port": 80, "host": "h"}, "Replicas": [{"Port": 1}, null, {"Host": "r"}],
    "Extra": {"any": [1, "x"]}
  })",
                                          v);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Held(v.Token), "s3cret");
  EXPECT_EQ(v.Name, "svc");
  EXPECT_TRUE(v.Enabled);
  EXPECT_EQ(v.Small, -128);
  EXPECT_EQ(v.Count, 65535);
  EXPECT_EQ(v.Big, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v.Ratio, 2.0);
  EXPECT_EQ(v.Ratio32, 0.5f);
  EXPECT_EQ(v.Numbers, (std::vector<int>{1, 2}));
  ASSERT_EQ(v.Keys.size(), 2u);
  EXPECT_EQ(Held(v.Keys[1]), "b");
  EXPECT_EQ(v.Labels, (std::map<std::string, std::string>{{"k", "v"}, {"n", "w"}, {"old", "stays"}}));
  EXPECT_EQ(v.Limit, 5);
  EXPECT_EQ(v.Server.Port, 80);
  EXPECT_EQ(v.Server.Host, "h");
  // The null counts as an element, so the vector has three. It leaves its new Inner at the
  // defaults, which is why Port is 0 below.
  ASSERT_EQ(v.Replicas.size(), 3u);
  EXPECT_EQ(v.Replicas[0].Port, 1);
  EXPECT_EQ(v.Replicas[1].Port, 0);
  EXPECT_EQ(v.Replicas[2].Host, "r");
  EXPECT_EQ(v.Extra, nlohmann::json::parse(R"({"any": [1, "x"]})"));
}

TEST(JsonUnmarshal, NullLeavesAFieldAsItIs) {
  Everything v;
  v.Name = "kept";
  // Even for an optional, null means leave alone and not clear, so a document cannot reset a limit
  // that is already set.
  v.Limit = 3;
  v.Numbers = {1};
  ASSERT_FALSE(json::Unmarshal(R"({"Name": null, "Limit": null, "Numbers": null, "Server": null})", v));
  EXPECT_EQ(v.Name, "kept");
  EXPECT_EQ(v.Limit, 3);
  EXPECT_EQ(v.Numbers, std::vector<int>{1});
}

TEST(JsonUnmarshal, RoundTripsWhatMarshalWrote) {
  Everything v;
  v.Name = "n\"ame\\";
  v.Small = -5;
  v.Ratio = 0.1;
  v.Labels = {{"a", "b"}};
  v.Server = {443, "host"};
  v.Replicas = {{1, std::nullopt}};
  // Must be a fresh record: the empty Host is written as null, and null would leave an older value
  // in place.
  Everything back;
  ASSERT_FALSE(json::Unmarshal(MarshalOrDie(v), back));
  // Everything has no equality operator, so the texts are compared. They agree although the tokens
  // differ, because any Secret is written as the same mask.
  EXPECT_EQ(MarshalOrDie(back), MarshalOrDie(v));
  EXPECT_EQ(Held(back.Token), std::string(kMask)) << "the mask is what was written, so the mask comes back";
}

// ---- Decoding errors ----------------------------------------------------------------

const std::string kSecret = "topsecret";

// Takes the spelling of a type from the function that also names types in the encoder's messages,
// so the expected texts do not depend on how std::uint16_t or a local struct is spelled.
template <class T>
std::string Type() {
  return std::string(base::TypeName<T>());
}

TEST(JsonUnmarshal, BadInputGivesAnErrorThatSaysWhereButNotWhat) {
  struct Case {
    std::string doc;
    std::string want;  // the whole message
  };
  // Syntax errors, and numbers too large for a double, are found by Parse and give a byte offset.
  // Later failures give a path, where a lone dot is the root. So 1e300 parses and fails at the
  // float field, while -1e400 is refused at offset 31. In the second case the fault is at offset
  // 12 and the line break at 9, which makes column 3.
  const Case cases[] = {
      {R"({"token": "topsecret", "Name": tru})",
       "json: syntax error at byte offset 34 (line 1, column 35): invalid literal"},
      {"{\"token\":\n topsecret}", "json: syntax error at byte offset 12 (line 2, column 3): invalid literal"},
      {R"({"token": "topsecret)",
       "json: syntax error at byte offset 20 (line 1, column 21): invalid string: missing closing quote"},
      {"{\"token\": \"top\tsecret\"}",
       "json: syntax error at byte offset 14 (line 1, column 15): invalid string: control character U+0009 (HT) "
       "must be escaped to \\u0009 or \\t"},
      {"{\"token\": \"topsecret\xff\"}",
       "json: syntax error at byte offset 20 (line 1, column 21): invalid string: ill-formed UTF-8 byte"},
      {R"({"token": "topsecret"} topsecret)",
       "json: syntax error at byte offset 24 (line 1, column 25): invalid literal"},
      {"",
       "json: syntax error at byte offset 0 (line 1, column 1): unexpected end of input; expected '[', '{', or "
       "a literal"},
      {R"({"Name": "topsecret", "Count": "topsecret"})",
       "json: cannot decode string into " + Type<std::uint16_t>() + " at .Count"},
      {R"({"Numbers": [1, 2, "topsecret"]})", "json: cannot decode string into int at .Numbers[2]"},
      {R"({"token": 7})", "json: cannot decode number into " + Type<Secret>() + " at .token"},
      {R"({"Replicas": [{}, {"Port": "topsecret"}]})", "json: cannot decode string into int at .Replicas[1].Port"},
      {R"({"Labels": {"topsecret": 1}})", "json: cannot decode number into std::string at .Labels{#0}"},
      {R"({"Server": ["topsecret"]})", "json: cannot decode array into " + Type<Inner>() + " at .Server"},
      {R"(["topsecret"])", "json: cannot decode array into " + Type<Everything>() + " at ."},
      {R"({"Small": 128})", "json: number out of range for " + Type<std::int8_t>() + " at .Small"},
      {R"({"Count": -1})", "json: number out of range for " + Type<std::uint16_t>() + " at .Count"},
      {R"({"Big": 9223372036854775808})", "json: number out of range for " + Type<std::int64_t>() + " at .Big"},
      {R"({"Big": 123456789012345678901234567890})",
       "json: number out of range for " + Type<std::int64_t>() + " at .Big"},
      {R"({"Numbers": [1.5]})", "json: cannot decode a number with a fraction or exponent into int at .Numbers[0]"},
      {R"({"Ratio32": 1e300})", "json: number out of range for float at .Ratio32"},
      {R"({"Name": "topsecret", "Ratio": -1e400})",
       "json: number out of range for a double at byte offset 31 (line 1, column 32)"},
  };
  for (const Case& c : cases) {
    Everything v;
    // Several documents hold a valid Name next to the faulty member, as in the Count case. The old
    // text must survive there too, so a record is never left half filled.
    v.Name = "before";
    const base::Error err = json::Unmarshal(c.doc, v);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Message(), c.want) << c.doc;
    // The full comparison covers this already, but it would stop doing so if an expected message
    // were itself changed to contain the word.
    EXPECT_THAT(err.Message(), Not(HasSubstr(kSecret))) << c.doc;
    EXPECT_EQ(v.Name, "before") << "a failed decode leaves the target untouched: " << c.doc;
  }
}

// Decoded by nlohmann's from_json, which runs the action first.
struct DecodeRuns {
  void (*action)();
  // nlohmann finds this friend through argument-dependent lookup. It calls the action held in
  // `out`, so the object passed in must carry the action that the target was given.
  friend void from_json(const json::Value&, DecodeRuns& out) { out.action(); }
};

TEST(JsonUnmarshal, AnUnwindingOutOfAConversionPassesAndOtherExceptionsBecomeErrors) {
  for (const HookExit& exit : kHookExits) {
    struct Holder {
      DecodeRuns Field;
      static constexpr auto Fields() { return std::tuple{record::Field(&Holder::Field, "Field")}; }
    };
    DecodeRuns target{exit.action};
    Holder holder{{exit.action}};
    // The three routes are a root value from text, a root value from a finished tree, and a field
    // inside a record, so the rule is checked with and without Parse and at depth.
    const std::function<base::Error()> decoders[] = {
        [&] { return json::Unmarshal("1", target); },
        [&] { return json::FromValue(json::Value(1), target); },
        [&] { return json::Unmarshal(R"({"Field": 1})", holder); },
    };
    for (const auto& decode : decoders) {
      if (exit.passes) {
        EXPECT_THROW((void)decode(), StopTheTest) << exit.name;
      } else {
        base::Error err;
        EXPECT_NO_THROW(err = decode()) << exit.name;
        EXPECT_THAT(err.Message(), HasSubstr("json: cannot decode")) << exit.name;
      }
    }
  }
}

TEST(JsonUnmarshal, NestingIsCappedAtMaxDepth) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(json::Parse(nested(json::kMaxDepth)).err);

  // The 257th bracket is the first one over the limit, and counting from zero it stands at offset
  // 256, in column 257.
  const auto too_deep = json::Parse(nested(json::kMaxDepth + 1));
  ASSERT_TRUE(too_deep.err);
  EXPECT_EQ(too_deep.err.Message(), "json: nesting deeper than 256 levels at byte offset 256 (line 1, column 257)");

  // Brackets inside strings do not count; a real attack is refused before it is built.
  EXPECT_FALSE(json::Parse("[\"" + std::string(1000, '[') + "\\\"\"]").err);
  Everything v;
  // The outer brace is level 1 and the run of braces starts at offset 12, so level 257 is its
  // 256th brace, at 12 + 255 = 267. The scan stops there and never reaches the other braces.
  const base::Error err = json::Unmarshal("{\"unknown\": " + std::string(1'000'000, '{'), v);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("nesting deeper than 256 levels at byte offset 267"));
}

TEST(JsonUnmarshal, EveryTruncationAndMutationGivesAValueOrAnError) {
  const std::string doc = R"({"token": "topsecret", "Name": "n", "Enabled": true, "Small": -3,
    "Numbers": [1, 2], "Keys": ["topsecret"], "Labels": {"k": "topsecret"}, "Limit": null,
    "Server": {"Port": 80, "Host": "h\u00e9"}, "Replicas": [{"Port": 1}], "Ratio": 1.5e3})";
  Everything full;
  // Proves that the whole document is valid, so each failure in the next loop comes from the cut
  // and not from the text.
  ASSERT_FALSE(json::Unmarshal(doc, full));

  for (std::size_t n = 0; n < doc.size(); ++n) {
    Everything v;
    // The view ends at n, but the rest of the document still follows it in memory. A parser that
    // ignored the view's length would find the missing text and succeed.
    const base::Error err = json::Unmarshal(std::string_view(doc).substr(0, n), v);
    ASSERT_TRUE(err) << "a proper prefix of one object is never a document: " << n;
    EXPECT_THAT(err.Message(), HasSubstr("json: syntax error at byte offset")) << n;
    EXPECT_THAT(err.Message(), Not(HasSubstr(kSecret))) << n;
  }

  // Each byte replaced by one that upsets a lexer: a value or an error, never a crash.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    // No error is demanded here: a replacement may equal the byte already there, or change only
    // the content of a string. The zero byte reaches the parser because the string's length is
    // passed along, not a C string.
    for (const char c : {'"', '\\', '{', ']', ',', '9', '\0', '\xff'}) {
      std::string mutated = doc;
      mutated[i] = c;
      Everything v;
      const base::Error err = json::Unmarshal(mutated, v);
      if (err) {
        // The byte is printed as a number because some of these characters would not be readable
        // in the test's output.
        EXPECT_THAT(err.Message(), Not(HasSubstr(kSecret))) << i << " " << int(c);
      }
    }
  }
}

}  // namespace
