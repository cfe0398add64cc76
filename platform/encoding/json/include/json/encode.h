// json/encode.h: builds the JSON tree of a C++ value.
//
//   auto [tree, err] = json::ToValue(config);
//   if (err) return err;  // "json: MarshalText failed for Token at .Token: ..."
//
// How a value is written, by its kind (record/kind.h, which tries the rules in this
// order and takes the first that fits):
//   - a type with a MarshalText hook (record/text_hook.h): the hook's bytes, as a string;
//   - a record (record/record.h): an object with one member per field, in declaration
//     order, named by the field's json tag, else by its field name;
//   - std::optional: its value, or null when empty;
//   - std::string, std::string_view, C strings: a string (a null char pointer: null);
//   - bool and integers: a boolean, a number;
//   - floating point: a number; NaN and the infinities are an error (JSON has none);
//   - std::map<std::string, T>: an object, keys ascending;
//   - std::vector, std::array: an array;
//   - anything else nlohmann converts by itself. Other pointers do not compile.
// Strings go into the tree as they are; the writers (json/write.h) replace bytes that
// are not UTF-8. Errors name the type and the path (record/path.h), never a value.
// Nothing here throws; an exception a hook throws becomes an error, except an
// unwinding (base/unwinding.h: a test runner stopping a test), which passes.
#pragma once

#include <cmath>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/type_name.h"
#include "base/unwinding.h"
#include "json/value.h"
#include "record/kind.h"
#include "record/path.h"
#include "record/record.h"
#include "record/shapes.h"
#include "record/text_hook.h"

namespace json {

namespace internal {

template <class T>
base::Error Fail(const record::Path& path, std::string_view what, std::string_view detail = {}) {
  std::string message = "json: ";
  message.append(what).append(" ").append(base::TypeName<T>()).append(" at ").append(path.String());
  if (!detail.empty()) message.append(": ").append(detail);
  return base::Error::New(std::move(message));
}

template <class T>
base::Error Encode(const T& v, Value& out, record::Path& path);

template <class T>
base::Error EncodeHooked(const T& v, Value& out, const record::Path& path) {
  auto [text, err] = record::CallMarshalText(v);
  if (err) return Fail<T>(path, "MarshalText failed for", err.Message());
  out = std::move(text);
  return {};
}

template <class R>
base::Error EncodeRecord(const R& v, Value& out, record::Path& path) {
  out = Value::object();
  base::Error err;
  record::ForEachField<R>([&](const auto& field) {
    if (err) return;
    const std::string_view name = field.tags.json.empty() ? field.name : field.tags.json;
    auto step = path.Member(name);
    err = Encode(v.*field.member, out[std::string(name)], path);
  });
  return err;
}

template <class M>
base::Error EncodeMap(const M& v, Value& out, record::Path& path) {
  out = Value::object();
  // The keys of a std::map are unique and sorted already, so append to the member
  // list directly instead of paying ordered_map's linear search for each key.
  auto& members = out.get_ref<Value::object_t&>();
  members.reserve(v.size());
  std::size_t position = 0;
  for (const auto& [key, element] : v) {
    auto step = path.Entry(position++);
    members.emplace_back(key, Value());
    if (auto err = Encode(element, members.back().second, path)) return err;
  }
  return {};
}

template <class S>
base::Error EncodeSequence(const S& v, Value& out, record::Path& path) {
  out = Value::array();
  auto& elements = out.get_ref<Value::array_t&>();
  elements.resize(v.size());
  std::size_t index = 0;
  for (const auto& element : v) {
    auto step = path.Index(index);
    if (auto err = Encode(element, elements[index], path)) return err;
    ++index;
  }
  return {};
}

template <class T>
base::Error EncodeByNlohmann(const T& v, Value& out, const record::Path& path) {
  try {
    out = Value(v);
  } catch (...) {
    base::RethrowUnwinding();
    // The exception's text may quote the value; the path and type say enough.
    return Fail<T>(path, "cannot encode");
  }
  return {};
}

template <class T>
base::Error Encode(const T& v, Value& out, record::Path& path) {
  using record::Kind;
  constexpr Kind kind = record::KindOf<T>();
  if constexpr (kind == Kind::kHooked) {
    return EncodeHooked(v, out, path);
  } else if constexpr (kind == Kind::kRecord) {
    return EncodeRecord(v, out, path);
  } else if constexpr (kind == Kind::kOptional) {
    if (!v) {
      out = nullptr;
      return {};
    }
    return Encode(*v, out, path);
  } else if constexpr (kind == Kind::kText) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) {
        out = nullptr;
        return {};
      }
    }
    out = std::string(record::AsText(v));
    return {};
  } else if constexpr (kind == Kind::kBool || kind == Kind::kInteger || kind == Kind::kFloat) {
    if constexpr (kind == Kind::kFloat) {
      if (!std::isfinite(v)) return Fail<T>(path, "cannot encode a non-finite");
    }
    out = v;
    return {};
  } else if constexpr (kind == Kind::kStringMap) {
    return EncodeMap(v, out, path);
  } else if constexpr (kind == Kind::kSequence) {
    return EncodeSequence(v, out, path);
  } else if constexpr (kind == Kind::kPointer) {
    static_assert(sizeof(T) == 0, "json: no encoding for a pointer (pass the value it points to)");
  } else if constexpr (std::is_constructible_v<Value, const T&>) {
    return EncodeByNlohmann(v, out, path);
  } else {
    static_assert(sizeof(T) == 0, "json: no encoding for this type (give it a MarshalText hook or record Fields)");
  }
}

}  // namespace internal

// The JSON tree of `v`, built by the rules above.
template <class T>
base::Result<Value> ToValue(const T& v) {
  try {
    Value tree;
    record::Path path;
    if (auto err = internal::Encode(v, tree, path)) return {{}, std::move(err)};
    return {std::move(tree), {}};
  } catch (...) {
    base::RethrowUnwinding();
    // Allocation failure or a throwing hook: report the type only, the text may be secret.
    return {{}, base::Error::New("json: cannot encode " + std::string(base::TypeName<T>()))};
  }
}

}  // namespace json
