// The mask never leaks: whatever a String holds and however it is rendered, the
// output is the output for the mask, and the held text is not in it.
//
// Input: one byte choosing the rendering, one byte of variant bits, then a parameter
// (a format string, a separator, a map key ...) up to the first NUL, then the held text.
//
// Each rendering is compared with two references made through the same path:
//   - a String that holds another text: the output must not depend on the held text;
//   - the plain mask, where the path treats a plain string alike: the output must be
//     exactly what the mask gives.
// A mismatch or a leak prints both sides and aborts, which libFuzzer reports.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/type_name.h"
#include "hushval/opaque.h"
#include "json/json.h"
#include "record/record.h"
#include "verb/verb.h"
#include "yaml/yaml.h"

namespace {

using hushval::String;

constexpr std::string_view kMask = "[REDACTED]";

// A rendering's result: its text, or the message of the error it ended with.
struct Outcome {
  bool failed = false;
  std::string text;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

template <class Fn>
Outcome Catching(Fn&& render) {
  try {
    return {false, render()};
  } catch (const std::exception& e) {
    return {true, e.what()};
  }
}

template <class T>
Outcome FromResult(const base::Result<T>& result) {
  return result.err ? Outcome{true, result.err.Message()} : Outcome{false, result.value};
}

std::string Shown(const Outcome& o) { return (o.failed ? "error " : "") + verb::Quote(o.text); }

[[noreturn]] void Fail(std::string_view path, std::string_view what, std::string_view held, const Outcome& got,
                       const Outcome& want) {
  std::fprintf(stderr, "%.*s: %.*s\n  held: %s\n  got:  %s\n  want: %s\n", static_cast<int>(path.size()),
               path.data(), static_cast<int>(what.size()), what.data(), verb::Quote(held).c_str(),
               Shown(got).c_str(), Shown(want).c_str());
  std::abort();
}

// `got` must equal `want`, and must not show `held` unless `want` does too (the held
// text may happen to be part of the mask or of the parameter).
void Expect(std::string_view path, std::string_view held, const Outcome& got, const Outcome& want) {
  const bool shows = !held.empty() && got.text.find(held) != std::string::npos;
  if (shows && want.text.find(held) == std::string::npos) Fail(path, "the held text leaked", held, got, want);
  if (got != want) Fail(path, "the output differs from the mask's", held, got, want);
}

// As Expect, for a reference whose error text may name another type.
void ExpectSameSuccess(std::string_view path, std::string_view held, const Outcome& got, const Outcome& want) {
  if (got.failed || want.failed) {
    if (got.failed != want.failed) Fail(path, "one of the two failed", held, got, want);
    return;
  }
  Expect(path, held, got, want);
}

// ---- Reading the input ----

struct Input {
  std::uint8_t rendering = 0;
  std::uint8_t variant = 0;
  std::string param;
  std::string held;

  bool Bit(int n) const { return (variant >> n) & 1; }
};

Input Read(const std::uint8_t* data, std::size_t size) {
  Input in;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty()) in.rendering = static_cast<std::uint8_t>(bytes[0]);
  if (bytes.size() > 1) in.variant = static_cast<std::uint8_t>(bytes[1]);
  const std::string_view rest = bytes.size() > 2 ? bytes.substr(2) : std::string_view{};
  const std::size_t nul = rest.find('\0');
  in.param = std::string(rest.substr(0, nul));
  if (nul != std::string_view::npos) in.held = std::string(rest.substr(nul + 1));
  return in;
}

// A text other than `held`, for the reference String.
std::string OtherThan(std::string_view held) { return held == "another value" ? "a third value" : "another value"; }

// ---- {fmt} ----

// Whether {fmt}'s own string formatter reads `options` as the mask's formatter does:
// an ASCII fill with an alignment, a width, a precision, and the type s or ?.
bool PlainStringOptions(std::string_view options) {
  std::size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  if (options.size() >= 2 && is_align(options[1]) && options[0] >= 0x20 && options[0] < 0x7f && options[0] != '{' &&
      options[0] != '}') {
    i = 2;
  } else if (!options.empty() && is_align(options[0])) {
    i = 1;
  }
  auto digits = [&] {
    const std::size_t start = i;
    while (i < options.size() && options[i] >= '0' && options[i] <= '9') ++i;
    return i - start;
  };
  const std::size_t width_digits = digits();
  if (width_digits > 0 && options[i - width_digits] == '0') return false;  // the 0 flag
  if (width_digits > 4) return false;  // past the mask's clamp on widths
  bool precision = false;
  if (i < options.size() && options[i] == '.') {
    ++i;
    const std::size_t precision_digits = digits();
    if (precision_digits == 0 || precision_digits > 4) return false;  // {fmt} refuses huge ones
    precision = true;
  }
  if (i < options.size() && (options[i] == 's' || (options[i] == '?' && !precision))) ++i;
  return i == options.size();
}

void CheckFmt(const Input& in) {
  const String held(in.held);
  const String other(OtherThan(in.held));
  const std::string format = in.Bit(0) ? in.param : "{:" + in.param + "}";
  auto render = [&](const auto& arg) { return Catching([&] { return fmt::format(fmt::runtime(format), arg); }); };

  const Outcome got = render(held);
  Expect("fmt", in.held, got, render(other));
  if (!in.Bit(0) && PlainStringOptions(in.param)) Expect("fmt, plain mask", in.held, got, render(kMask));
}

void CheckFmtRange(const Input& in) {
  const std::vector<String> held(2, String(in.held));
  const std::vector<String> other(2, String(OtherThan(in.held)));
  if (in.Bit(0)) {
    auto render = [&](const auto& v) { return Catching([&] { return fmt::format("{}", fmt::join(v, in.param)); }); };
    Expect("fmt::join", in.held, render(held), render(other));
  } else {
    const std::string format = "{:" + in.param + "}";
    auto render = [&](const auto& v) { return Catching([&] { return fmt::format(fmt::runtime(format), v); }); };
    Expect("fmt range", in.held, render(held), render(other));
  }
}

// ---- The verb formatter ----

// The String output with the plain string's type name in place of its own, as
// the plain reference shows it in "%!d(type=...)" and "%!(EXTRA type=...)".
// Only for a format without "String" in it, where that text is a type name.
std::string AsIfPlain(std::string text) {
  const std::string from = std::string(base::TypeName<String>()) + "=";
  const std::string to = std::string(base::TypeName<std::string>()) + "=";
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whether `format` has a %#v directive with a precision. The formatter writes a
// String's source-literal form whole, padded only, where a plain string is cut to
// the precision before it is quoted: the two legitimately differ there.
bool CutsSourceLiteral(std::string_view format) {
  for (std::size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i)) {
    ++i;
    bool sharp = false;
    for (; i < format.size() && std::string_view("-+# 0").find(format[i]) != std::string_view::npos; ++i) {
      sharp = sharp || format[i] == '#';
    }
    while (i < format.size() && ((format[i] >= '0' && format[i] <= '9') || format[i] == '*')) ++i;
    bool precision = false;
    if (i < format.size() && format[i] == '.') {
      precision = true;
      ++i;
      while (i < format.size() && ((format[i] >= '0' && format[i] <= '9') || format[i] == '*')) ++i;
    }
    if (i >= format.size()) break;
    if (sharp && precision && format[i] == 'v') return true;
    ++i;  // the verb, "%" included
  }
  return false;
}

void CheckVerb(const Input& in) {
  const String held(in.held);
  const String other(OtherThan(in.held));
  const std::string mask(kMask);
  const bool compare_plain = in.param.find("String") == std::string::npos && !CutsSourceLiteral(in.param);
  if (in.Bit(0)) {  // two arguments: the second verb sees a String too
    const Outcome got{false, verb::Sprintf(in.param, held, held)};
    Expect("verb", in.held, got, {false, verb::Sprintf(in.param, other, other)});
    if (compare_plain) {
      Expect("verb, plain mask", in.held, {false, AsIfPlain(got.text)}, {false, verb::Sprintf(in.param, mask, mask)});
    }
  } else {
    const Outcome got{false, verb::Sprintf(in.param, held)};
    Expect("verb", in.held, got, {false, verb::Sprintf(in.param, other)});
    if (compare_plain) {
      Expect("verb, plain mask", in.held, {false, AsIfPlain(got.text)}, {false, verb::Sprintf(in.param, mask)});
    }
  }
}

// ---- std::ostream ----

void CheckStream(const Input& in) {
  const int width = in.param.empty() ? 0 : static_cast<unsigned char>(in.param[0]) % 32;
  const char fill = in.param.size() > 1 ? in.param[1] : ' ';
  auto render = [&](const auto& value) {
    std::ostringstream out;
    out << std::setfill(fill) << std::setw(width);
    if (in.Bit(0)) out << std::left;
    if (in.Bit(1)) out << std::right;
    if (in.Bit(2)) out << std::uppercase << std::showbase << std::hex;
    out << value << '|' << value;
    return Outcome{false, out.str()};
  };
  const Outcome got = render(String(in.held));
  Expect("ostream", in.held, got, render(String(OtherThan(in.held))));
  Expect("ostream, plain mask", in.held, got, render(std::string(kMask)));
}

// ---- nlohmann JSON, text and binary ----

// `value` (a String or the plain mask) in a shape chosen by the variant bits.
template <class BasicJson, class V>
BasicJson Shape(const Input& in, const V& value) {
  switch (in.variant & 3) {
    case 0:
      return BasicJson(value);
    case 1:
      return BasicJson(std::vector<V>{value, value});
    case 2:
      return BasicJson(std::map<std::string, V>{{in.param, value}});
    default: {
      BasicJson j = BasicJson::object();
      j[in.param] = value;
      j["plain"] = in.param;
      j["list"] = BasicJson::array({value, in.param});
      return j;
    }
  }
}

template <class BasicJson>
void CheckNlohmann(const Input& in) {
  constexpr bool ordered = std::is_same_v<BasicJson, nlohmann::ordered_json>;
  const int indent = (in.variant >> 2) % 4 - 1;  // -1 is the compact form
  const bool ascii = in.Bit(4);
  auto render = [&](const auto& value) {
    return Catching([&] {
      return Shape<BasicJson>(in, value).dump(indent, ' ', ascii, nlohmann::json::error_handler_t::replace);
    });
  };
  const Outcome got = render(String(in.held));
  Expect(ordered ? "ordered_json" : "json", in.held, got, render(String(OtherThan(in.held))));
  Expect(ordered ? "ordered_json, plain mask" : "json, plain mask", in.held, got, render(std::string(kMask)));
}

void CheckBinary(const Input& in) {
  auto render = [&](const auto& value) {
    return Catching([&] {
      const nlohmann::json j = Shape<nlohmann::json>(in, value);
      std::vector<std::uint8_t> bytes;
      switch ((in.variant >> 2) & 3) {
        case 0:
          bytes = nlohmann::json::to_cbor(j);
          break;
        case 1:
          bytes = nlohmann::json::to_msgpack(j);
          break;
        case 2:
          bytes = nlohmann::json::to_ubjson(j);
          break;
        default:
          bytes = nlohmann::json::to_bson(j);  // objects only: the other shapes throw
          break;
      }
      return std::string(bytes.begin(), bytes.end());
    });
  };
  const Outcome got = render(String(in.held));
  Expect("nlohmann binary", in.held, got, render(String(OtherThan(in.held))));
  Expect("nlohmann binary, plain mask", in.held, got, render(std::string(kMask)));
}

// ---- The project's encoders ----

// A configuration record whose secret fields are S: String, or std::string for the
// plain reference. Field names are the same for both.
template <class S>
struct Config {
  S Token;
  std::string Plain;
  std::vector<S> Keys;
  std::map<std::string, S> Secrets;
  std::optional<S> Backup;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&Config::Token, "Token", {.json = "token"}),
                      record::Field(&Config::Plain, "Plain"),
                      record::Field(&Config::Keys, "Keys"),
                      record::Field(&Config::Secrets, "Secrets", {.yaml = "secrets"}),
                      record::Field(&Config::Backup, "Backup")};
  }
};

template <class S>
Config<S> Fill(const Input& in, const S& value) {
  Config<S> c;
  c.Token = value;
  c.Plain = in.param;
  if (in.Bit(0)) c.Keys = {value, value};
  if (in.Bit(1)) c.Secrets = {{in.param, value}, {"z", value}};
  if (in.Bit(2)) c.Backup = value;
  return c;
}

void CheckJsonMarshal(const Input& in) {
  const std::size_t cut = in.param.size() / 2;
  const std::string prefix = in.param.substr(0, cut);
  const std::string indent = in.param.substr(cut);
  auto render = [&](const auto& value) {
    const auto config = Fill(in, value);
    return FromResult(in.Bit(3) ? json::MarshalIndent(config, prefix, indent) : json::Marshal(config));
  };
  const Outcome got = render(String(in.held));
  Expect("json::Marshal", in.held, got, render(String(OtherThan(in.held))));
  ExpectSameSuccess("json::Marshal, plain mask", in.held, got, render(std::string(kMask)));
}

void CheckYamlMarshal(const Input& in) {
  auto render = [&](const auto& value) { return FromResult(yaml::Marshal(Fill(in, value))); };
  const Outcome got = render(String(in.held));
  Expect("yaml::Marshal", in.held, got, render(String(OtherThan(in.held))));
  ExpectSameSuccess("yaml::Marshal, plain mask", in.held, got, render(std::string(kMask)));
}

// ---- yaml-cpp directly ----

void CheckYamlNode(const Input& in) {
  auto render = [&](const auto& value) {
    return Catching([&] {
      YAML::Node node;
      switch (in.variant & 3) {
        case 0:
          node = value;
          break;
        case 1:
          node.push_back(value);
          node.push_back(in.param);
          break;
        case 2:
          node[in.param] = value;
          break;
        default:
          return YAML::Node(value).template as<std::string>();
      }
      YAML::Emitter out;
      if (in.Bit(2)) out << YAML::Flow;
      out << node;
      return std::string(out.c_str());
    });
  };
  const Outcome got = render(String(in.held));
  Expect("YAML::Node", in.held, got, render(String(OtherThan(in.held))));
  Expect("YAML::Node, plain mask", in.held, got, render(std::string(kMask)));
}

void CheckYamlEmitter(const Input& in) {
  auto render = [&](const String& value) {
    return Catching([&] {
      YAML::Emitter out;
      if (in.Bit(0)) out << YAML::DoubleQuoted;
      if (in.Bit(1)) out << YAML::Literal;
      if (in.Bit(2)) out << YAML::Flow;
      if (in.Bit(3)) {
        out << YAML::BeginSeq << value << in.param << value << YAML::EndSeq;
      } else {
        out << YAML::BeginMap << YAML::Key << in.param << YAML::Value << value << YAML::EndMap;
      }
      return std::string(out.c_str()) + (out.good() ? "" : " (error: " + out.GetLastError() + ")");
    });
  };
  Expect("YAML::Emitter", in.held, render(String(in.held)), render(String(OtherThan(in.held))));
}

using Check = void (*)(const Input&);

constexpr Check kChecks[] = {
    CheckFmt,         CheckFmtRange,    CheckVerb,
    CheckStream,      CheckNlohmann<nlohmann::json>, CheckNlohmann<nlohmann::ordered_json>,
    CheckBinary,      CheckJsonMarshal, CheckYamlMarshal,
    CheckYamlNode,    CheckYamlEmitter,
};
constexpr std::size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = Read(data, size);
  kChecks[in.rendering % kCheckCount](in);
  return 0;
}
