// yaml/yaml.h: YAML text of records, honouring text-encoding hooks.
//
//   struct Config {
//     hushval::String Censored;
//     std::string Uncensored;
//     static constexpr auto Fields() {
//       return std::tuple{record::Field(&Config::Censored, "Censored"),
//                         record::Field(&Config::Uncensored, "Uncensored")};
//     }
//   };
//
//   auto [text, err] = yaml::Marshal(cfg);
//   // text == "censored: '[REDACTED]'\nuncensored: not sensitive\n"
//
// How a value is written, by its kind (record/kind.h, which tries the rules in this
// order and takes the first that fits):
//   - a type with a MarshalText hook (record/text_hook.h): the hook's bytes, as a string;
//   - a record (record/record.h): a block mapping with one entry per field, in
//     declaration order, keyed by the field's yaml tag, else by its field name with
//     every ASCII letter lower-cased;
//   - std::optional: its value, or ~ (null) when empty;
//   - std::string, std::string_view, C strings: a string scalar, quoted only where a
//     reader would otherwise take it for something else (yaml/scalar.h);
//   - bool: true or false; integers: decimal;
//   - floating point: the shortest text that reads back exactly, always with a "."
//     or an exponent so it stays a float; .inf, -.inf and .nan for the rest;
//   - std::map<std::string, T>: a block mapping, keys ascending;
//   - std::vector, std::array: a block sequence;
//   - any type with its own operator<< for YAML::Emitter.
// Other pointers do not compile, as in the JSON layer.
// Nested collections indent four blanks (yaml-cpp pads a value after a short key, or
// after "-", to that column too: "a:  1", "-   x"). Empty collections are written
// "{}" and "[]". Every line, the last included, ends with a newline.
//
// Errors (a failing hook, an emitter fault) are error values that name the type and
// the path (record/path.h), never a value. Nothing throws; an exception a hook
// throws becomes an error, except an unwinding (base/unwinding.h), which passes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/type_name.h"
#include "base/unwinding.h"
#include "record/kind.h"
#include "record/path.h"
#include "record/record.h"
#include "record/shapes.h"
#include "record/text_hook.h"
#include "yaml/scalar.h"

namespace yaml {

namespace internal {

// A field's key: its yaml tag, else its name in lower case.
std::string KeyOf(std::string_view tag, std::string_view name);

// Shortest exact text of a finite or non-finite number, as YAML reads floats.
std::string FormatFloat(float v);
std::string FormatFloat(double v);
std::string FormatFloat(long double v);

template <class T>
base::Error Emit(YAML::Emitter& out, const T& v, record::Path& path);

template <class T>
base::Error EmitHooked(YAML::Emitter& out, const T& v, const record::Path& path) {
  auto [text, err] = record::CallMarshalText(v);
  if (err) {
    std::string message = "yaml: MarshalText failed for " + std::string(base::TypeName<T>()) + " at " + path.String();
    if (!err.Message().empty()) message += ": " + err.Message();
    return base::Error::New(std::move(message));
  }
  WriteString(out, text);
  return {};
}

template <class R>
base::Error EmitRecord(YAML::Emitter& out, const R& v, record::Path& path) {
  out << YAML::BeginMap;
  base::Error err;
  record::ForEachField<R>([&](const auto& field) {
    if (err) return;
    const std::string key = KeyOf(field.tags.yaml, field.name);
    out << YAML::Key;
    WriteString(out, key);
    out << YAML::Value;
    auto step = path.Member(key);
    err = Emit(out, v.*field.member, path);
  });
  out << YAML::EndMap;
  return err;
}

template <class M>
base::Error EmitMap(YAML::Emitter& out, const M& v, record::Path& path) {
  out << YAML::BeginMap;
  std::size_t position = 0;
  for (const auto& [key, element] : v) {
    out << YAML::Key;
    WriteString(out, key);
    out << YAML::Value;
    auto step = path.Entry(position++);
    if (auto err = Emit(out, element, path)) return err;
  }
  out << YAML::EndMap;
  return {};
}

template <class S>
base::Error EmitSequence(YAML::Emitter& out, const S& v, record::Path& path) {
  out << YAML::BeginSeq;
  std::size_t index = 0;
  for (const auto& element : v) {
    auto step = path.Index(index++);
    if (auto err = Emit(out, element, path)) return err;
  }
  out << YAML::EndSeq;
  return {};
}

template <class T>
base::Error Emit(YAML::Emitter& out, const T& v, record::Path& path) {
  using record::Kind;
  constexpr Kind kind = record::KindOf<T>();
  if constexpr (kind == Kind::kHooked) {
    return EmitHooked(out, v, path);
  } else if constexpr (kind == Kind::kRecord) {
    return EmitRecord(out, v, path);
  } else if constexpr (kind == Kind::kOptional) {
    if (!v) {
      out << YAML::Null;
      return {};
    }
    return Emit(out, *v, path);
  } else if constexpr (kind == Kind::kText) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out << YAML::Null;
        return {};
      }
    }
    WriteString(out, record::AsText(v));
  } else if constexpr (kind == Kind::kBool) {
    out << (v ? "true" : "false");
  } else if constexpr (kind == Kind::kInteger) {
    out << std::to_string(v);  // yaml-cpp would write a char type as a character
  } else if constexpr (kind == Kind::kFloat) {
    out << FormatFloat(v);
  } else if constexpr (kind == Kind::kStringMap) {
    return EmitMap(out, v, path);
  } else if constexpr (kind == Kind::kSequence) {
    return EmitSequence(out, v, path);
  } else if constexpr (kind == Kind::kPointer) {
    // yaml-cpp would take it for a bool and write true.
    static_assert(sizeof(T) == 0, "yaml: no encoding for a pointer (pass the value it points to)");
  } else if constexpr (requires { out << v; }) {
    out << v;
  } else {
    static_assert(sizeof(T) == 0, "yaml: no encoding for this type (give it a MarshalText hook or record Fields)");
  }
  return {};
}

}  // namespace internal

// YAML text of `v`, by the rules above.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  try {
    YAML::Emitter out;
    out.SetIndent(4);
    record::Path path;
    if (auto err = internal::Emit(out, v, path)) return {{}, std::move(err)};
    if (!out.good()) {
      return {{},
              base::Error::New("yaml: cannot write " + std::string(base::TypeName<T>()) + ": " + out.GetLastError())};
    }
    std::string text = out.c_str();
    text += '\n';
    return {std::move(text), {}};
  } catch (...) {
    base::RethrowUnwinding();
    // Allocation failure or a throwing hook: report the type only, the text may be secret.
    return {{}, base::Error::New("yaml: cannot write " + std::string(base::TypeName<T>()))};
  }
}

}  // namespace yaml
