// The mask never leaks: whatever a String holds and however it is rendered, the
// output is the output for the mask, and the held text is not in it.
//
// Input: one byte choosing the rendering (its high bit: a type derived from String
// in place of String), one byte of variant bits, then a parameter (a format string,
// a separator, a map key ...) up to the first NUL, then the held text.
//
// Each rendering is compared with two references made through the same path:
//   - a value that holds another text: the output must not depend on the held text;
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
#include "hushval/opaque_fmt.h"
#include "hushval/opaque_yaml.h"
#include "json/json.h"
#include "record/record.h"
#include "verb/verb.h"
#include "yaml/yaml.h"

namespace {

using hushval::String;

// What a program writes to give its secrets a type of their own: every rendering
// must treat it as the String it is.
struct Derived : String {
  using String::String;
};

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
  std::fprintf(stderr, "%.*s: %.*s\n  held: %s\n  got:  %s\n  want: %s\n", static_cast<int>(path.size()), path.data(),
               static_cast<int>(what.size()), what.data(), verb::Quote(held).c_str(), Shown(got).c_str(),
               Shown(want).c_str());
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

// Whether `format` has a run of five digits or more: a width that large costs the
// String and the plain mask alike a buffer of that size, which is no finding.
bool HugeNumber(std::string_view format) {
  std::size_t run = 0;
  for (const char c : format) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 5) return true;
  }
  return false;
}

// The options of a String are those of a string, read by {fmt}'s own string
// formatter: whatever the format, dynamic width and precision included, the output
// is the plain mask's. Where both fail, the messages may differ: {fmt} checks a
// user type's options before it looks for the closing "}".
template <class S>
void CheckFmt(const Input& in) {
  if (HugeNumber(in.param)) return;
  const S held(in.held);
  const S other(OtherThan(in.held));
  const std::string format = in.Bit(0) ? in.param : "{:" + in.param + "}";
  // Arguments for dynamic widths and precisions, by position and by name, and a
  // last one that shows any shift of the arguments.
  const int first = (in.variant >> 1) & 15;
  const int second = in.variant >> 5;
  auto render = [&](const auto& arg) {
    return Catching([&] { return fmt::format(fmt::runtime(format), arg, first, fmt::arg("w", second), "tail"); });
  };

  const Outcome got = render(held);
  Expect("fmt", in.held, got, render(other));
  ExpectSameSuccess("fmt, plain mask", in.held, got, render(kMask));
}

template <class S>
void CheckFmtRange(const Input& in) {
  if (HugeNumber(in.param)) return;
  const std::vector<S> held(2, S(in.held));
  const std::vector<S> other(2, S(OtherThan(in.held)));
  const std::vector<std::string_view> mask(2, kMask);
  if (in.Bit(0)) {
    auto render = [&](const auto& v) { return Catching([&] { return fmt::format("{}", fmt::join(v, in.param)); }); };
    const Outcome got = render(held);
    Expect("fmt::join", in.held, got, render(other));
    Expect("fmt::join, plain mask", in.held, got, render(mask));
  } else {
    const std::string format = "{:" + in.param + "}";
    auto render = [&](const auto& v) { return Catching([&] { return fmt::format(fmt::runtime(format), v); }); };
    const Outcome got = render(held);
    Expect("fmt range", in.held, got, render(other));
    ExpectSameSuccess("fmt range, plain mask", in.held, got, render(mask));
  }
}

// ---- The verb formatter ----

// The output for S with the plain string's type name in place of its own, as the
// plain reference shows it in "%!d(type=...)" and "%!(EXTRA type=...)". Only for a
// format without "String" or "Derived" in it, where that text is a type name.
template <class S>
std::string AsIfPlain(std::string text) {
  const std::string from = std::string(base::TypeName<S>()) + "=";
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
    // A width or a precision is "*" or digits, never both: in "%3*" the "*" is the verb.
    auto skip_number = [&] {
      if (i < format.size() && format[i] == '*') {
        ++i;
      } else {
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
      }
    };
    skip_number();
    bool precision = false;
    if (i < format.size() && format[i] == '.') {
      precision = true;
      ++i;
      skip_number();
    }
    if (i >= format.size()) break;
    if (sharp && precision && format[i] == 'v') return true;
    ++i;  // the verb, "%" included
  }
  return false;
}

template <class S>
void CheckVerb(const Input& in) {
  const S held(in.held);
  const S other(OtherThan(in.held));
  const std::string mask(kMask);
  const bool compare_plain = in.param.find("String") == std::string::npos &&
                             in.param.find("Derived") == std::string::npos && !CutsSourceLiteral(in.param);
  if (in.Bit(0)) {  // two arguments: the second verb sees a String too
    const Outcome got{false, verb::Sprintf(in.param, held, held)};
    Expect("verb", in.held, got, {false, verb::Sprintf(in.param, other, other)});
    if (compare_plain) {
      Expect("verb, plain mask", in.held, {false, AsIfPlain<S>(got.text)},
             {false, verb::Sprintf(in.param, mask, mask)});
    }
  } else {
    const Outcome got{false, verb::Sprintf(in.param, held)};
    Expect("verb", in.held, got, {false, verb::Sprintf(in.param, other)});
    if (compare_plain) {
      Expect("verb, plain mask", in.held, {false, AsIfPlain<S>(got.text)}, {false, verb::Sprintf(in.param, mask)});
    }
  }
}

// ---- std::ostream ----

template <class S>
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
  const Outcome got = render(S(in.held));
  Expect("ostream", in.held, got, render(S(OtherThan(in.held))));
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

template <class BasicJson, class S>
void CheckNlohmann(const Input& in) {
  constexpr bool ordered = std::is_same_v<BasicJson, nlohmann::ordered_json>;
  const int indent = (in.variant >> 2) % 4 - 1;  // -1 is the compact form
  const bool ascii = in.Bit(4);
  auto render = [&](const auto& value) {
    return Catching(
        [&] { return Shape<BasicJson>(in, value).dump(indent, ' ', ascii, nlohmann::json::error_handler_t::replace); });
  };
  const Outcome got = render(S(in.held));
  Expect(ordered ? "ordered_json" : "json", in.held, got, render(S(OtherThan(in.held))));
  Expect(ordered ? "ordered_json, plain mask" : "json, plain mask", in.held, got, render(std::string(kMask)));
}

template <class S>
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
  const Outcome got = render(S(in.held));
  Expect("nlohmann binary", in.held, got, render(S(OtherThan(in.held))));
  Expect("nlohmann binary, plain mask", in.held, got, render(std::string(kMask)));
}

// ---- The project's encoders ----

// A configuration record whose secret fields are S: String, a type derived from it,
// or std::string for the plain reference. Field names are the same for all.
template <class S>
struct Config {
  S Token;
  std::string Plain;
  std::vector<S> Keys;
  std::map<std::string, S> Secrets;
  std::optional<S> Backup;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&Config::Token, "Token", {.json = "token"}), record::Field(&Config::Plain, "Plain"),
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

template <class S>
void CheckJsonMarshal(const Input& in) {
  const std::size_t cut = in.param.size() / 2;
  const std::string prefix = in.param.substr(0, cut);
  const std::string indent = in.param.substr(cut);
  auto render = [&](const auto& value) {
    const auto config = Fill(in, value);
    return FromResult(in.Bit(3) ? json::MarshalIndent(config, prefix, indent) : json::Marshal(config));
  };
  const Outcome got = render(S(in.held));
  Expect("json::Marshal", in.held, got, render(S(OtherThan(in.held))));
  ExpectSameSuccess("json::Marshal, plain mask", in.held, got, render(std::string(kMask)));
}

template <class S>
void CheckYamlMarshal(const Input& in) {
  auto render = [&](const auto& value) { return FromResult(yaml::Marshal(Fill(in, value))); };
  const Outcome got = render(S(in.held));
  Expect("yaml::Marshal", in.held, got, render(S(OtherThan(in.held))));
  ExpectSameSuccess("yaml::Marshal, plain mask", in.held, got, render(std::string(kMask)));
}

// ---- yaml-cpp directly ----

template <class S>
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
  const Outcome got = render(S(in.held));
  Expect("YAML::Node", in.held, got, render(S(OtherThan(in.held))));
  Expect("YAML::Node, plain mask", in.held, got, render(std::string(kMask)));
}

// The emitter writes the mask as it writes the plain string with the settings it
// has, and leaves them as they were: the scalars after it are written alike too.
template <class S>
void CheckYamlEmitter(const Input& in) {
  auto render = [&](const auto& value) {
    return Catching([&] {
      YAML::Emitter out;
      if (in.Bit(4)) out.SetStringFormat(in.Bit(5) ? YAML::SingleQuoted : YAML::DoubleQuoted);
      if (in.Bit(2)) out << YAML::Flow;
      auto style = [&] {
        if (in.Bit(0)) out << YAML::DoubleQuoted;
        if (in.Bit(1)) out << YAML::Literal;
        if (in.Bit(6)) out << YAML::SingleQuoted;
      };
      if (in.Bit(3)) {
        out << YAML::BeginSeq;
        style();
        out << value << in.param << value << YAML::EndSeq;
      } else {
        out << YAML::BeginMap << YAML::Key << in.param << YAML::Value;
        style();
        out << value << YAML::Key << "after" << YAML::Value << in.param << YAML::EndMap;
      }
      return std::string(out.c_str()) + (out.good() ? "" : " (error: " + out.GetLastError() + ")");
    });
  };
  const Outcome got = render(S(in.held));
  Expect("YAML::Emitter", in.held, got, render(S(OtherThan(in.held))));
  Expect("YAML::Emitter, plain mask", in.held, got, render(std::string(kMask)));
}

using Check = void (*)(const Input&);

// Each rendering, for String and for the derived type.
constexpr Check kChecks[][2] = {
    {CheckFmt<String>, CheckFmt<Derived>},
    {CheckFmtRange<String>, CheckFmtRange<Derived>},
    {CheckVerb<String>, CheckVerb<Derived>},
    {CheckStream<String>, CheckStream<Derived>},
    {CheckNlohmann<nlohmann::json, String>, CheckNlohmann<nlohmann::json, Derived>},
    {CheckNlohmann<nlohmann::ordered_json, String>, CheckNlohmann<nlohmann::ordered_json, Derived>},
    {CheckBinary<String>, CheckBinary<Derived>},
    {CheckJsonMarshal<String>, CheckJsonMarshal<Derived>},
    {CheckYamlMarshal<String>, CheckYamlMarshal<Derived>},
    {CheckYamlNode<String>, CheckYamlNode<Derived>},
    {CheckYamlEmitter<String>, CheckYamlEmitter<Derived>},
};
constexpr std::size_t kCheckCount = sizeof kChecks / sizeof kChecks[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input in = Read(data, size);
  kChecks[(in.rendering & 0x7f) % kCheckCount][in.rendering >> 7](in);
  return 0;
}
