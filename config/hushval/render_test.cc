// Every printer and encoder a C++ program may hand a String to shows only the mask,
// for String itself and for a type of the program's own derived from it.
#include <fmt/args.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/printf.h>
#include <fmt/ranges.h>
#include <fmt/std.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <concepts>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/type_name.h"
#include "hushval/opaque.h"
#include "hushval/opaque_fmt.h"
#include "hushval/opaque_yaml.h"
#include "verb/verb.h"

namespace {

using hushval::String;
using namespace std::string_view_literals;

// What a program writes to give its secrets a type of their own.
struct DbPassword : String {
  using String::String;
};

// The mask is spelled out here instead of being read from the headers under test, so a changed
// mask there fails these tests. It also serves as the plain string whose formatting a String has
// to match.
constexpr std::string_view kMask = "[REDACTED]";

// The explicit length of the last entry counts its bytes: two invalid ones, eleven of text and
// spaces, and a truncated lead byte, 14 in all. The first two entries are too short for the search
// for leaked text and are covered by exact comparison alone.
const std::vector<std::string> kHeldTexts = {
    "",                                               // the zero value
    "s",                                              // one character
    "a-token-longer-than-any-small-string-buffer-1",  // lives on the heap
    std::string("\xff\xfe not utf-8 \xc3", 14),       // not valid UTF-8
};

// One row of the table: a way to print an S and the exact output it must give. The expected text
// does not depend on the held text, so a single value serves for every entry of kHeldTexts.
template <class S>
struct Sink {
  const char* name;
  std::function<std::string(const S&)> render;
  std::string expected;
};

template <class S>
std::string ViaStream(const S& s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

// Covers both ways into the logger, a format string with arguments and a bare value. The result is
// two lines, one for each call.
template <class S>
std::string ViaSpdlog(const S& s) {
  // The sink keeps a reference to this stream, so the stream is declared before the sink and the
  // logger and outlives both.
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::logger logger("render-test", sink);
  // Only the message and a line end are written; the default pattern would add a time that no
  // fixed expected text could match.
  logger.set_pattern("%v");
  // The second s takes 12 as its width, so the ten characters of the mask get two spaces in front.
  // The trailing "app" lands in the last field only if the width consumed exactly one argument.
  logger.info("token={}|{:>{}}|user={}", s, s, 12, "app");
  logger.info(s);  // a message with no format string
  logger.flush();
  return out.str();
}

// Writes S both as a map value and inside a std::vector, where yaml-cpp's own sequence code emits
// the elements and has to find the same operator for them.
template <class S>
std::string Emitted(const S& s) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "token" << YAML::Value << s << YAML::Key << "list" << YAML::Value
      << std::vector<S>{s, s} << YAML::EndMap;
  // The emitter owns this buffer; the conversion to the returned std::string copies it before the
  // emitter is destroyed.
  return out.c_str();
}

// Stands for a program's own struct with a secret among its members, encoded through the to_json
// below.
template <class S>
struct Record {
  std::string user;
  S password;
};

// nlohmann finds this by argument-dependent lookup. The password member is converted by String's
// own encoder, so this function needs no care of its own to keep the text out.
template <class S>
void to_json(nlohmann::json& j, const Record<S>& r) {
  j = nlohmann::json{{"user", r.user}, {"password", r.password}};
}

// The expected texts are written out by hand, not computed from the mask, so an error shared by
// the library and a helper cannot hide. A new printer or encoder is covered for both String and
// DbPassword by adding a row here.
template <class S>
std::vector<Sink<S>> Sinks() {
  // A width counts characters of the mask: 14 adds four fills to its ten. The %x row is the mask
  // in hex, from 5b for "[" to 5d for "]". In the %d row the verb does not fit, and the error text
  // names the type, which is why that row depends on S.
  return {
      {"fmt {}", [](const S& s) { return fmt::format("{}", s); }, "[REDACTED]"},
      {"fmt {:s}", [](const S& s) { return fmt::format("{:s}", s); }, "[REDACTED]"},
      {"fmt {:?}", [](const S& s) { return fmt::format("{:?}", s); }, "\"[REDACTED]\""},
      {"fmt {:.3?}", [](const S& s) { return fmt::format("{:.3?}", s); }, "\"[REDACTED]\""},
      {"fmt {:>12}", [](const S& s) { return fmt::format("{:>12}", s); }, "  [REDACTED]"},
      {"fmt {:*^14}", [](const S& s) { return fmt::format("{:*^14}", s); }, "**[REDACTED]**"},
      {"fmt multi-byte fill", [](const S& s) { return fmt::format("{:★>14}", s); }, "★★★★[REDACTED]"},
      {"fmt {:.3}", [](const S& s) { return fmt::format("{:.3}", s); }, "[RE"},
      {"fmt {:<4}", [](const S& s) { return fmt::format("{:<4}", s); }, "[REDACTED]"},
      {"fmt dynamic width", [](const S& s) { return fmt::format("{:>{}}|user={}", s, 14, "app"); },
       "    [REDACTED]|user=app"},
      {"fmt named width",
       [](const S& s) { return fmt::format("{:>{w}}|user={u}", s, fmt::arg("w", 12), fmt::arg("u", "app")); },
       "  [REDACTED]|user=app"},
      {"fmt positional width", [](const S& s) { return fmt::format("{0:>{1}}|{2}|{0}", s, 13, "app"); },
       "   [REDACTED]|app|[REDACTED]"},
      {"fmt dynamic precision", [](const S& s) { return fmt::format("{:.{}}|{}", s, 3, "app"); }, "[RE|app"},
      {"fmt join",
       [](const S& s) {
         return fmt::format("{}", fmt::join(std::vector<S>{s, s}, ","));
       },
       "[REDACTED],[REDACTED]"},
      {"fmt range",
       [](const S& s) {
         // Elements of a range are expected in quotes, as {fmt} writes strings there, while the
         // joined, tuple and map value rows expect the bare mask.
         return fmt::format("{}", std::vector<S>{s, s});
       },
       R"(["[REDACTED]", "[REDACTED]"])"},
      {"fmt tuple", [](const S& s) { return fmt::format("{}", std::make_tuple(s, 1)); }, "([REDACTED], 1)"},
      {"fmt pair value",
       [](const S& s) {
         return fmt::format("{}", std::map<int, S>{{1, s}});
       },
       "{1: [REDACTED]}"},
      {"fmt variant", [](const S& s) { return fmt::format("{}", std::variant<int, S>(s)); }, "variant([REDACTED])"},
      {"fmt streamed", [](const S& s) { return fmt::format("{}", fmt::streamed(s)); }, "[REDACTED]"},
      // Paths of {fmt}'s own beside its format function.
      {"fmt to_string", [](const S& s) { return fmt::to_string(s); }, "[REDACTED]"},
      {"fmt compiled", [](const S& s) { return fmt::format(FMT_COMPILE("{}|{}"), s, 1); }, "[REDACTED]|1"},
      {"fmt sprintf", [](const S& s) { return fmt::sprintf("%s|%-12s|%.3s", s, s, s); }, "[REDACTED]|[REDACTED]  |[RE"},
      {"fmt dynamic args",
       [](const S& s) {
         // Holds the value in three ways: plain, under a name, and by reference. The named
         // argument also occupies a position, so the reference is number 2, not 1.
         fmt::dynamic_format_arg_store<fmt::format_context> args;
         args.push_back(s);
         args.push_back(fmt::arg("name", s));
         args.push_back(std::cref(s));
         return fmt::vformat("{0}|{name}|{2:>12}", args);
       },
       "[REDACTED]|[REDACTED]|  [REDACTED]"},
      {"gtest printer", [](const S& s) { return ::testing::PrintToString(s); }, "[REDACTED]"},
      {"gtest optional", [](const S& s) { return ::testing::PrintToString(std::optional<S>(s)); }, "([REDACTED])"},
      {"gtest tuple", [](const S& s) { return ::testing::PrintToString(std::make_tuple(s, 1)); }, "([REDACTED], 1)"},
      {"gtest vector", [](const S& s) { return ::testing::PrintToString(std::vector<S>{s}); }, "{ [REDACTED] }"},
      {"ostream", ViaStream<S>, "[REDACTED]"},
      {"spdlog", ViaSpdlog<S>, "token=[REDACTED]|  [REDACTED]|user=app\n[REDACTED]\n"},
      {"json", [](const S& s) { return nlohmann::json(s).dump(); }, "\"[REDACTED]\""},
      {"ordered_json", [](const S& s) { return nlohmann::ordered_json(s).dump(); }, "\"[REDACTED]\""},
      {"json vector",
       [](const S& s) {
         return nlohmann::json(std::vector<S>{s, s}).dump();
       },
       R"(["[REDACTED]","[REDACTED]"])"},
      {"ordered_json map",
       [](const S& s) {
         return nlohmann::ordered_json(std::map<std::string, S>{{"k", s}}).dump();
       },
       R"({"k":"[REDACTED]"})"},
      {"json member assignment",
       [](const S& s) {
         // The assignment converts the String to a json value implicitly, and the null j becomes
         // an object on first use of the key.
         nlohmann::json j;
         j["password"] = s;
         return j.dump();
       },
       R"({"password":"[REDACTED]"})"},
      {"ordered_json assignment",
       [](const S& s) {
         nlohmann::ordered_json j = s;
         return j.dump();
       },
       "\"[REDACTED]\""},
      {"json record",
       [](const S& s) {
         // The expected text has "password" before "user" although to_json lists them the other
         // way round: nlohmann::json keeps its keys sorted.
         return nlohmann::json(Record<S>{"app", s}).dump();
       },
       R"({"password":"[REDACTED]","user":"app"})"},
      {"cbor",
       [](const S& s) {
         // CBOR puts a header byte before a text string, 0x60 plus the length for short ones. The
         // mask has ten characters, hence 0x6a.
         const auto bytes = nlohmann::json::to_cbor(nlohmann::json(s));
         return std::string(bytes.begin(), bytes.end());
       },
       "\x6a[REDACTED]"},
      {"yaml node", [](const S& s) { return YAML::Node(s).template as<std::string>(); }, "[REDACTED]"},
      {"yaml node sequence",
       [](const S& s) {
         // The push_back makes the node a sequence; assigning to the key "k" then turns it into a
         // map, with the earlier element under its index. That is why the expected text starts
         // with the key 0.
         YAML::Node node;
         node.push_back(s);
         node["k"] = s;
         return YAML::Dump(node);
       },
       "0: \"[REDACTED]\"\nk: \"[REDACTED]\""},
      {"yaml emitter", Emitted<S>, "token: \"[REDACTED]\"\nlist:\n  - \"[REDACTED]\"\n  - \"[REDACTED]\""},
      {"verb %s", [](const S& s) { return verb::Sprintf("%s", s); }, "[REDACTED]"},
      {"verb %#v", [](const S& s) { return verb::Sprintf("%#v", s); }, "\"[REDACTED]\""},
      {"verb %x", [](const S& s) { return verb::Sprintf("%x", s); }, "5b52454441435445445d"},
      {"verb %d", [](const S& s) { return verb::Sprintf("%d", s); },
       "%!d(" + std::string(base::TypeName<S>()) + "=[REDACTED])"},
  };
}

// Runs every row with every held text, so an output that varies with the text fails for at least
// one of them.
template <class S>
void ExpectEverySinkShowsOnlyTheMask() {
  for (const Sink<S>& sink : Sinks<S>()) {
    for (const std::string& held : kHeldTexts) {
      const std::string out = sink.render(S(held));
      EXPECT_EQ(out, sink.expected) << sink.name << " with held text of " << held.size() << " bytes";
      // The empty string is found in any output, and "s" occurs in ordinary text such as
      // "user=app", so searching for either would fail without a leak.
      if (held.size() > 1) {
        // Independent of the comparison above: it would still fail if a row's expected text were
        // itself written with the held text in it.
        EXPECT_EQ(out.find(held), std::string::npos) << sink.name << " leaked the held text";
      }
    }
  }
}

TEST(StringRendering, EverySinkShowsOnlyTheMask) { ExpectEverySinkShowsOnlyTheMask<String>(); }

// A generic template can match a derived type exactly where an overload for String needs a
// conversion to the base. Passing for String therefore does not show that a derived type is
// masked.
TEST(StringRendering, EverySinkShowsOnlyTheMaskOfADerivedType) { ExpectEverySinkShowsOnlyTheMask<DbPassword>(); }

// GoogleTest prints a type with no printer of its own as its bytes, in hex: a
// String's are where its text lives and how long it is, never the text.
TEST(StringRendering, RawBytesOfARecordHoldNoText) {
  // Has no stream operator or other printer, which sends GoogleTest to its fallback of dumping the
  // object's bytes.
  struct Unprintable {
    String password;
    DbPassword derived;
  };
  for (const std::string& held : kHeldTexts) {
    // One byte is only two hex digits, which may turn up by chance in a pointer or a length.
    if (held.size() < 2) continue;
    std::string hex;
    // Upper case and two digits a byte, the form GoogleTest prints. The unsigned char keeps 0xff
    // from becoming a negative number.
    for (const unsigned char c : held) hex += fmt::format("{:02X}", c);
    const std::string printed = ::testing::PrintToString(Unprintable{String(held), DbPassword(held)});
    // Without this check, a printer that began to show the mask would let the search below pass
    // with no bytes examined.
    ASSERT_NE(printed.find("-byte object <"), std::string::npos) << printed;  // printed as bytes indeed
    std::string digits;  // the printed bytes without their separators
    for (const char c : printed.substr(printed.find('<'))) {
      // The dump puts separators between bytes, so a held text would not be found in it as one run
      // of digits. Starting at "<" leaves out the object's size.
      if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    EXPECT_EQ(digits.find(hex), std::string::npos) << printed;
  }
}

// The text {fmt} writes, or "error" for options it refuses. Its message may differ
// for a String: {fmt} reads a user type's options before it looks for the closing "}".
template <class T>
std::string FmtOutcome(std::string_view format, const T& value) {
  try {
    // fmt::runtime postpones the check of the format string to run time, so a bad one throws
    // instead of failing to compile. Arguments the format does not use are ignored.
    return fmt::format(fmt::runtime(format), value, 14, "app");
  } catch (const fmt::format_error&) {
    return "error";
  }
}

// Each outcome is compared with what the same {fmt} does for the plain mask, so no result that may
// differ between versions is written down here.
TEST(StringRendering, FmtOptionsActAsForThePlainMask) {
  // With the arguments value, 14 and "app", "{:>{}}|{}" pads the mask with four spaces and then
  // prints app. "{:^{}.{}}" is refused because its precision would be "app", and "{}{}{}{}"
  // because there is no fourth argument.
  const char* const formats[] = {
      "{}",         "{:}",     "{:s}",    "{:?}",    "{:.3?}",       "{:>{}}|{}",       "{:^{}.{}}", "{0:>{1}}|{2}",
      "{:{}}{}",    "{:0>12}", "{:}>12}", "{:{>12}", "{:d}",         "{:x#}",           "{:+}",      "{:#}",
      "{:05}",      "{:.}",    "{:L}",    "{:>{2}}", "{:>{}}{:>{}}", "{:>99999999999}", "{}{}{}{}",  "{:é^13}",
      "{:\xff>12}", "{:>-1}",
  };
  const String s("hunter2");
  const DbPassword derived("hunter2");
  for (const char* format : formats) {
    const std::string want = FmtOutcome(format, kMask);
    EXPECT_EQ(FmtOutcome(format, s), want) << format;
    EXPECT_EQ(FmtOutcome(format, derived), want) << format;
  }
}

// The emitter writes the mask as it writes the plain string with the same settings,
// and leaves those settings as it found them.
TEST(StringRendering, YamlEmitterHonoursAndKeepsTheCallersSettings) {
  struct Case {
    const char* name;
    // Runs when the emitter is waiting for the value. A manipulator such as YAML::SingleQuoted
    // holds for that one value, while SetStringFormat holds for everything after it.
    std::function<void(YAML::Emitter&)> setup;  // before the value
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"default", [](YAML::Emitter&) {}, "token: \"[REDACTED]\"\nuser: app"},
      {"double-quoted", [](YAML::Emitter& e) { e << YAML::DoubleQuoted; }, "token: \"[REDACTED]\"\nuser: app"},
      {"single-quoted", [](YAML::Emitter& e) { e << YAML::SingleQuoted; }, "token: '[REDACTED]'\nuser: app"},
      {"literal", [](YAML::Emitter& e) { e << YAML::Literal; }, "token: |\n  [REDACTED]\nuser: app"},
      {"global double quotes", [](YAML::Emitter& e) { e.SetStringFormat(YAML::DoubleQuoted); },
       "token: \"[REDACTED]\"\n\"user\": \"app\""},
      {"global single quotes", [](YAML::Emitter& e) { e.SetStringFormat(YAML::SingleQuoted); },
       "token: '[REDACTED]'\n'user': 'app'"},
  };
  // The "user: app" pair after the value shows the settings left behind: plain after a
  // manipulator, quoted after a global format. The "token" key is written before the setup runs
  // and so stays plain in every case.
  auto emit = [](const Case& c, const auto& value) {
    YAML::Emitter out;
    out << YAML::BeginMap << YAML::Key << "token" << YAML::Value;
    c.setup(out);
    out << value << YAML::Key << "user" << YAML::Value << "app" << YAML::EndMap;
    return std::string(out.c_str());
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emit(c, String("hunter2")), c.expected) << c.name;
    EXPECT_EQ(emit(c, DbPassword("hunter2")), c.expected) << c.name;
    // The control: a std::string of the mask gives the same text, so the expected outputs are
    // yaml-cpp's own and not peculiar to String.
    EXPECT_EQ(emit(c, std::string(kMask)), c.expected) << c.name << ": the plain mask";
  }
}

TEST(StringRendering, ExplicitConversionRevealsTheTextByteForByte) {
  for (const std::string& held : kHeldTexts) {
    EXPECT_EQ(static_cast<std::string>(String(held)), held);
    // With no options {fmt} copies the bytes as they are, so even the entry that is not valid
    // UTF-8 comes through whole.
    EXPECT_EQ(fmt::format("{}", static_cast<std::string>(String(held))), held);
  }
}

TEST(StringRendering, ConstructorsKeepTheTextUnchanged) {
  // Four bytes with a NUL as the second: a constructor that went through a C string would keep
  // only "a".
  const std::string_view with_nul("a\0b\xff", 4);
  EXPECT_EQ(static_cast<std::string>(String(with_nul)), std::string(with_nul));
  EXPECT_EQ(static_cast<std::string>(String("literal")), "literal");
  // The cast selects the const char* constructor, which has to take a null pointer as the empty
  // text.
  EXPECT_EQ(static_cast<std::string>(String(static_cast<const char*>(nullptr))), "");

  const std::string kept = "copied-from-an-lvalue";
  EXPECT_EQ(static_cast<std::string>(String(kept)), kept);
  EXPECT_EQ(kept, "copied-from-an-lvalue");

  std::string moved = "moved-from-an-rvalue";
  EXPECT_EQ(static_cast<std::string>(String(std::move(moved))), "moved-from-an-rvalue");
  // The standard leaves a moved-from string's value unspecified; this asks more of the
  // constructor, that no copy of the text stays behind in the caller's string.
  EXPECT_TRUE(moved.empty());  // NOLINT: moved from on purpose
}

TEST(StringRendering, ReturnedBytesAreTheCallersOwn) {
  const String s("opaque");
  // The binding is not const, because the returned bytes are changed and grown below. Were they
  // shared with the String or with later calls, the second result would show the X.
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
  // String's decoder takes a String&, to which a DbPassword binds as its base, so a derived type
  // needs no decoder of its own.
  EXPECT_EQ(static_cast<std::string>(nlohmann::json("hunter2").get<DbPassword>()), "hunter2");
  EXPECT_EQ(static_cast<std::string>(nlohmann::ordered_json("hunter2").get<String>()), "hunter2");
  EXPECT_EQ(static_cast<std::string>(YAML::Load("hunter2").as<String>()), "hunter2");
  EXPECT_EQ(static_cast<std::string>(YAML::Load("hunter2").as<DbPassword>()), "hunter2");
  // Not a string: nlohmann's own error, which does not quote the value.
  EXPECT_THROW(nlohmann::json(42).get<String>(), nlohmann::json::type_error);
}

// A map keyed by Strings cannot be encoded (refused_test.cc); decoded, it keeps
// the document's keys.
TEST(StringRendering, DecodedMapKeysKeepTheirText) {
  // String has no ordering, so a std::map keyed by it needs a comparator that reveals the text
  // explicitly.
  struct ByText {
    bool operator()(const String& a, const String& b) const {
      return static_cast<std::string>(a) < static_cast<std::string>(b);
    }
  };
  // The document lists beta first; the map orders by held text, so alpha comes first below. Keys
  // decoded to the mask would be equal and leave one entry.
  const auto ids = YAML::Load("beta: 2\nalpha: 1").as<std::map<String, int, ByText>>();
  std::vector<std::pair<std::string, int>> entries;
  for (const auto& [key, value] : ids) entries.emplace_back(static_cast<std::string>(key), value);
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"alpha", 1}, {"beta", 2}}));
  std::map<String, int, ByText> not_a_map;
  using Convert = YAML::convert<std::map<String, int, ByText>>;
  // Calls decode directly to see its false for a sequence; going through as<>() would turn that
  // into an exception.
  EXPECT_FALSE(Convert::decode(YAML::Load("[1, 2]"), not_a_map));
}

TEST(StringRendering, ValueSemantics) {
  const String a("x");
  String b = a;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == String("y"));
  // One text is a prefix of the other, so a comparison over the shorter length alone would wrongly
  // call them equal.
  EXPECT_FALSE(a == String("xx"));
  EXPECT_TRUE(String() == String(""));
}

// Nothing may reach the held text by accident: no implicit conversion, no range,
// no ordering, no hash. The constructors are explicit.
static_assert(!std::is_convertible_v<String, std::string>);
// is_convertible asks about implicit conversion only, so these hold although the explicit
// conversion to std::string exists.
static_assert(!std::is_convertible_v<String, std::string_view>);
static_assert(!std::is_convertible_v<String, const char*>);
static_assert(!std::is_convertible_v<std::string, String>);
static_assert(!std::is_convertible_v<std::string_view, String>);
static_assert(!std::is_convertible_v<const char*, String>);
static_assert(std::is_constructible_v<String, std::string_view>);
static_assert(std::is_constructible_v<String, const char*>);
static_assert(std::is_constructible_v<String, const std::string&>);
static_assert(std::is_constructible_v<String, std::string&&>);
static_assert(!std::is_constructible_v<String, char>);
static_assert(!std::is_base_of_v<std::string, String>);
// Generic printers walk a range element by element, which would spell out the text.
static_assert(!std::ranges::range<String>);
// String does have ==, so it is the lack of <, >, <= and >= that makes this hold.
static_assert(!std::totally_ordered<String>);
// A type without a usable hash has a std::hash that cannot be default-constructed. This also keeps
// String out of unordered containers unless the program supplies a hasher.
static_assert(!std::is_default_constructible_v<std::hash<String>>);
static_assert(std::is_constructible_v<std::string, String>);  // the explicit way out

#if FMT_VERSION < 100000
// Where {fmt} 9 is integrated, a String is also a fmt::string_view of the mask,
// which is how {fmt} prints it as a string; comparing the two would compare the mask.
template <class A, class B>
concept ComparableInSomeWay = requires(const A& a, const B& b) {
  // The four alternatives cover equality and ordering with the operands in either order; one that
  // compiles is enough. An expression that selects a deleted operator counts as not compiling.
  a == b;
}
|| requires(const A& a, const B& b) { b != a; }
|| requires(const A& a, const B& b) { a < b; }
|| requires(const A& a, const B& b) { b >= a; };
static_assert(std::is_convertible_v<String, fmt::string_view>);
// String converts to the mask's view, so without the deleted operators these comparisons could
// compile and compare the mask.
static_assert(!ComparableInSomeWay<String, fmt::string_view>);
// The control: a std::string also converts to fmt::string_view and does compare with it, so the
// concept is not simply false for every type.
static_assert(ComparableInSomeWay<std::string, fmt::string_view>);
#endif

}  // namespace
