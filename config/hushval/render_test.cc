// Every printer and encoder a C++ program may hand a String to shows only the mask.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "hushval/opaque.h"
#include "verb/verb.h"

namespace {

using hushval::String;

const std::vector<std::string> kHeldTexts = {
    "",                                               // the zero value
    "s",                                              // one character
    "a-token-longer-than-any-small-string-buffer-1",  // lives on the heap
    std::string("\xff\xfe not utf-8 \xc3", 14),       // not valid UTF-8
};

struct Sink {
  const char* name;
  std::function<std::string(const String&)> render;
  std::string expected;
};

std::string ViaStream(const String& s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

std::string ViaSpdlog(const String& s) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("render-test", sink);
  logger.set_pattern("%v");
  logger.info("token={}", s);
  logger.flush();
  return out.str();
}

const std::vector<Sink> kSinks = {
    {"fmt {}", [](const String& s) { return fmt::format("{}", s); }, "[REDACTED]"},
    {"fmt {:s}", [](const String& s) { return fmt::format("{:s}", s); }, "[REDACTED]"},
    {"fmt {:?}", [](const String& s) { return fmt::format("{:?}", s); }, "\"[REDACTED]\""},
    {"fmt {:>12}", [](const String& s) { return fmt::format("{:>12}", s); }, "  [REDACTED]"},
    {"fmt {:*^14}", [](const String& s) { return fmt::format("{:*^14}", s); }, "**[REDACTED]**"},
    {"fmt {:.3}", [](const String& s) { return fmt::format("{:.3}", s); }, "[RE"},
    {"fmt {:<4}", [](const String& s) { return fmt::format("{:<4}", s); }, "[REDACTED]"},
    {"fmt runtime {:d}", [](const String& s) { return fmt::format(fmt::runtime("{:d}"), s); }, "[REDACTED]"},
    {"fmt runtime {:x#}", [](const String& s) { return fmt::format(fmt::runtime("{:x#}"), s); }, "[REDACTED]"},
    {"fmt join", [](const String& s) { return fmt::format("{}", fmt::join(std::vector<String>{s, s}, ",")); },
     "[REDACTED],[REDACTED]"},
    {"ostream", ViaStream, "[REDACTED]"},
    {"spdlog", ViaSpdlog, "token=[REDACTED]\n"},
    {"json", [](const String& s) { return nlohmann::json(s).dump(); }, "\"[REDACTED]\""},
    {"ordered_json", [](const String& s) { return nlohmann::ordered_json(s).dump(); }, "\"[REDACTED]\""},
    {"json vector", [](const String& s) { return nlohmann::json(std::vector<String>{s, s}).dump(); },
     R"(["[REDACTED]","[REDACTED]"])"},
    {"ordered_json map",
     [](const String& s) { return nlohmann::ordered_json(std::map<std::string, String>{{"k", s}}).dump(); },
     R"({"k":"[REDACTED]"})"},
    {"json assignment",
     [](const String& s) {
       nlohmann::json j = s;
       return j.dump();
     },
     "\"[REDACTED]\""},
    {"ordered_json assignment",
     [](const String& s) {
       nlohmann::ordered_json j = s;
       return j.dump();
     },
     "\"[REDACTED]\""},
    {"cbor", [](const String& s) {
       const auto bytes = nlohmann::json::to_cbor(nlohmann::json(s));
       return std::string(bytes.begin(), bytes.end());
     },
     "\x6a[REDACTED]"},
    {"yaml node", [](const String& s) { return YAML::Node(s).as<std::string>(); }, "[REDACTED]"},
    {"yaml emitter",
     [](const String& s) {
       YAML::Emitter out;
       out << YAML::BeginMap << YAML::Key << "token" << YAML::Value << s << YAML::EndMap;
       return std::string(out.c_str());
     },
     "token: '[REDACTED]'"},
    {"verb %s", [](const String& s) { return verb::Sprintf("%s", s); }, "[REDACTED]"},
    {"verb %#v", [](const String& s) { return verb::Sprintf("%#v", s); }, "\"[REDACTED]\""},
    {"verb %x", [](const String& s) { return verb::Sprintf("%x", s); }, "5b52454441435445445d"},
    {"verb %d", [](const String& s) { return verb::Sprintf("%d", s); }, "%!d(hushval::String=[REDACTED])"},
};

TEST(StringRendering, EverySinkShowsOnlyTheMask) {
  for (const Sink& sink : kSinks) {
    for (const std::string& held : kHeldTexts) {
      const std::string out = sink.render(String(held));
      EXPECT_EQ(out, sink.expected) << sink.name << " with held text of " << held.size() << " bytes";
      if (held.size() > 1) {
        EXPECT_EQ(out.find(held), std::string::npos) << sink.name << " leaked the held text";
      }
    }
  }
}

TEST(StringRendering, ExplicitConversionRevealsTheTextByteForByte) {
  for (const std::string& held : kHeldTexts) {
    EXPECT_EQ(static_cast<std::string>(String(held)), held);
    EXPECT_EQ(fmt::format("{}", static_cast<std::string>(String(held))), held);
  }
}

TEST(StringRendering, ReturnedBytesAreTheCallersOwn) {
  const String s("opaque");
  auto [first, err] = s.MarshalText();
  ASSERT_FALSE(err);
  first[0] = 'X';
  first.push_back('!');
  const auto [second, err2] = s.MarshalText();
  EXPECT_FALSE(err2);
  EXPECT_EQ(std::string(second.begin(), second.end()), "[REDACTED]");
}

TEST(StringRendering, DecodersKeepTheTextUnchanged) {
  EXPECT_EQ(static_cast<std::string>(nlohmann::json("hunter2").get<String>()), "hunter2");
  EXPECT_EQ(static_cast<std::string>(YAML::Load("hunter2").as<String>()), "hunter2");
}

TEST(StringRendering, ValueSemantics) {
  const String a("x");
  String b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == String("y"));
  EXPECT_FALSE(a == String("xx"));
  EXPECT_TRUE(String() == String(""));
}

// Nothing may reach the held text by accident: no implicit conversion, no range.
static_assert(!std::is_convertible_v<String, std::string>);
static_assert(!std::is_convertible_v<String, std::string_view>);
static_assert(!std::is_convertible_v<String, const char*>);
static_assert(!std::is_convertible_v<std::string, String>);
static_assert(!std::is_convertible_v<const char*, String>);
static_assert(!std::is_base_of_v<std::string, String>);
static_assert(!std::ranges::range<String>);
static_assert(std::is_constructible_v<std::string, String>);  // the explicit way out

}  // namespace
