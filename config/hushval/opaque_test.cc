// The unit's own tests of String. The test program runs every
// `void TestXxx(runner::T& t)` of this file, in the order they appear.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "assertion/assertion.h"
#include "hex/hex.h"
#include "hushval/opaque.h"
#include "json/json.h"
#include "record/record.h"
#include "runner/runner.h"
#include "verb/verb.h"

namespace hushval {
namespace {

// Pairs a String with a plain std::string so that TestStringJSON sees both in one document: the
// first masked, the second written as it is.
struct TestStruct {
  String Opaque;
  std::string Plain;

  // Each entry ties a member to its name in each encoding. TestStringJSON expects the `.json`
  // name, "opaque", not the "Opaque" given before it.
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

}  // namespace

void TestStringMarshalText(runner::T& t) {
  const std::vector<String> examples = Examples();
  for (const String& e : examples) {
    const auto [text, err] = e.MarshalText();
    assertion::RequireNoError(t, err);
    // The held texts differ in length, from one character up, yet each must give this one text, so
    // the mask does not show the length either.
    assertion::Equal(t, std::string("[REDACTED]"), std::string(text.begin(), text.end()));
  }
}

void TestStringJSON(runner::T& t) {
  const auto [encoded, err] = json::Marshal(example);
  assertion::RequireNoError(t, err);
  assertion::JSONEq(t, R"({"opaque":"[REDACTED]","plain":"plain"})", encoded);
}

void TestStringFmt(runner::T& t) {
  const std::vector<String> examples = Examples();
  const std::vector<std::string> verbs = {"%s", "%q", "%v", "%#v", "%+v", "%x"};

  for (const String& e : examples) {
    const std::string held = static_cast<std::string>(e);

    // Printing the String shows exactly what printing the plain mask shows.
    for (const std::string& v : verbs) {
      t.Run(verb::Sprintf("%s/%s", held, v), [&e, v](runner::T& t) {
        // The expected text comes from the same formatter given the plain mask, so no verb's
        // output is spelled out here.
        assertion::Equal(t, verb::Sprintf(v, std::string("[REDACTED]")), verb::Sprintf(v, e));
      });
    }

    // Printing the revealed text shows the text, in the verb's form.
    for (const std::string& v : verbs) {
      t.Run(verb::Sprintf("string(%s)/%s", held, v), [&held, v](runner::T& t) {
        std::string expected;
        if (v == "%s" || v == "%v" || v == "%+v") {
          expected = held;
        } else if (v == "%q" || v == "%#v") {
          // Quotes are added without escaping, which is enough only while the texts from
          // Examples() hold nothing but letters.
          expected = "\"" + held + "\"";
        } else if (v == "%x") {
          // Two hex digits a byte: "s" becomes "73".
          expected = hex::EncodeToString(held);
        } else {
          // Reached when a verb joins the list above without a branch here.
          t.Errorf("unexpected verb %q", v);
        }
        assertion::Equal(t, expected, verb::Sprintf(v, held));
      });
    }
  }
}

void TestStringMarshalBinary(runner::T& t) {
  const std::vector<String> examples = Examples();
  for (const String& e : examples) {
    const auto [bytes, err] = e.MarshalBinary();
    assertion::RequireNoError(t, err);
    const std::string_view mask = "[REDACTED]";
    // The view ends before the literal's NUL, so exactly ten bytes are expected.
    assertion::Equal(t, std::vector<std::uint8_t>(mask.begin(), mask.end()), bytes);
  }
}

}  // namespace hushval
