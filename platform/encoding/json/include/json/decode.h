// json/decode.h: fills a C++ value from a JSON tree.
//
//   Config cfg;
//   if (auto err = json::FromValue(tree, cfg)) return err;
//   // err: "json: cannot decode string into int at .Retries[2]"
//
// Rules, by the type of the target:
//   - a record: from an object. A member fills the field whose name (json tag, else
//     field name) it equals; failing that, the first field whose name it equals
//     without regard to ASCII letter case, unless it names another field exactly. An
//     exact match wins over a case-folded one whatever their order; among case-folded
//     matches for one field the last member wins. Unknown members are ignored.
//   - std::optional: the value is made if absent, then filled;
//   - std::string, bool: from a string, a boolean;
//   - integers: from an integer number within the type's range;
//   - floating point: from any number within the type's range;
//   - std::vector: from an array; the old elements are replaced;
//   - std::map<std::string, T>: from an object; entries are added or replaced, other
//     existing entries stay;
//   - nlohmann::json or ordered_json: any value, as it is;
//   - a type explicitly constructible from std::string (a masked string, say): from
//     a string, constructed from the text unchanged;
//   - any other type nlohmann can convert to (its from_json).
// JSON null leaves the target as it is, wherever it stands (a list element or map
// value is then default-constructed).
//
// Errors name the JSON kind, the C++ type and the path (record/path.h). They never
// quote the input, whose strings may be secrets. Nothing throws; an exception a
// conversion throws becomes an error, except an unwinding (base/unwinding.h),
// which passes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/type_name.h"
#include "base/unwinding.h"
#include "json/value.h"
#include "record/path.h"
#include "record/record.h"
#include "record/shapes.h"

namespace json {

namespace internal {

// "json: <lead><type> at <path>": every message names the C++ type and where.
template <class T>
base::Error At(const record::Path& path, std::string lead) {
  lead.append(base::TypeName<T>()).append(" at ").append(path.String());
  return base::Error::New("json: " + lead);
}

template <class T>
base::Error Mismatch(const Value& v, const record::Path& path) {
  return At<T>(path, "cannot decode " + std::string(v.type_name()) + " into ");
}

template <class T>
base::Error OutOfRange(const record::Path& path) {
  return At<T>(path, "number out of range for ");
}

template <class T, class N>
bool Fits(N n) {
  return std::cmp_greater_equal(n, static_cast<std::intmax_t>(std::numeric_limits<T>::min())) &&
         std::cmp_less_equal(n, static_cast<std::uintmax_t>(std::numeric_limits<T>::max()));
}

// The member of `members` that fills field number `field` of a record whose field
// names are `names`, or nullptr. See the matching rules above.
const Value* FindMember(const Value::object_t& members, std::span<const std::string_view> names, std::size_t field);

template <class T>
base::Error Decode(const Value& v, T& out, record::Path& path);

// A JSON tree as a field takes any value. It needs its own rule: a tree is also
// constructible from std::string, and the string rule would refuse everything else.
template <class T>
inline constexpr bool IsTree = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

// Each field's JSON name (json tag, else field name), in declaration order.
template <class R>
inline constexpr auto kFieldNames = std::apply(
    [](const auto&... field) {
      return std::array<std::string_view, sizeof...(field)>{
          (field.tags.json.empty() ? field.name : field.tags.json)...};
    },
    R::Fields());

template <class R>
base::Error DecodeRecord(const Value& v, R& out, record::Path& path) {
  if (!v.is_object()) return Mismatch<R>(v, path);
  const auto& names = kFieldNames<R>;
  const auto& members = v.get_ref<const Value::object_t&>();
  base::Error err;
  std::size_t index = 0;
  record::ForEachField<R>([&](const auto& field) {
    const std::size_t this_field = index++;
    if (err) return;
    const Value* member = FindMember(members, names, this_field);
    if (member == nullptr) return;
    auto step = path.Member(names[this_field]);
    err = Decode(*member, out.*field.member, path);
  });
  return err;
}

template <class T>
base::Error DecodeInteger(const Value& v, T& out, const record::Path& path) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (!Fits<T>(n)) return OutOfRange<T>(path);
    out = static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (!Fits<T>(n)) return OutOfRange<T>(path);
    out = static_cast<T>(n);
  } else if (v.is_number_float()) {
    // The parser falls back to floating point for integers beyond 64 bits.
    const double d = v.get<double>();
    if (!(std::fabs(d) < 0x1p63)) return OutOfRange<T>(path);
    return At<T>(path, "cannot decode a number with a fraction or exponent into ");
  } else {
    return Mismatch<T>(v, path);
  }
  return {};
}

template <class T>
base::Error DecodeFloat(const Value& v, T& out, const record::Path& path) {
  if (!v.is_number()) return Mismatch<T>(v, path);
  const double d = v.get<double>();
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return OutOfRange<T>(path);
  out = static_cast<T>(d);
  return {};
}

template <class V>
base::Error DecodeVector(const Value& v, V& out, record::Path& path) {
  if (!v.is_array()) return Mismatch<V>(v, path);
  V result;
  result.reserve(v.size());
  std::size_t index = 0;
  for (const Value& element : v.get_ref<const Value::array_t&>()) {
    auto step = path.Index(index++);
    typename V::value_type item{};
    if (auto err = Decode(element, item, path)) return err;
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

template <class M>
base::Error DecodeMap(const Value& v, M& out, record::Path& path) {
  if (!v.is_object()) return Mismatch<M>(v, path);
  std::size_t position = 0;
  for (const auto& [key, element] : v.get_ref<const Value::object_t&>()) {
    auto step = path.Entry(position++);
    typename M::mapped_type item{};
    if (auto err = Decode(element, item, path)) return err;
    out.insert_or_assign(key, std::move(item));
  }
  return {};
}

template <class T>
base::Error Decode(const Value& v, T& out, record::Path& path) {
  if (v.is_null()) return {};
  if constexpr (record::Record<T>) {
    return DecodeRecord(v, out, path);
  } else if constexpr (record::IsOptional<T>) {
    if (!out) out.emplace();
    return Decode(v, *out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Mismatch<T>(v, path);
    out = v.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return Mismatch<T>(v, path);
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(v, out, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    return DecodeFloat(v, out, path);
  } else if constexpr (record::IsVector<T>) {
    return DecodeVector(v, out, path);
  } else if constexpr (record::IsStringMap<T>) {
    return DecodeMap(v, out, path);
  } else if constexpr (IsTree<T>) {
    out = T(v);
  } else if constexpr (std::is_constructible_v<T, std::string> && !std::is_same_v<T, std::string_view>) {
    if (!v.is_string()) return Mismatch<T>(v, path);
    out = T(v.get_ref<const std::string&>());
  } else if constexpr (requires { v.get_to(out); }) {
    try {
      v.get_to(out);
    } catch (...) {
      base::RethrowUnwinding();
      return Mismatch<T>(v, path);  // the exception's text may quote the input
    }
  } else {
    static_assert(sizeof(T) == 0, "json: no decoding for this type");
  }
  return {};
}

}  // namespace internal

// Fills `out` from `tree` by the rules above. On error `out` is left as it was.
template <class T>
base::Error FromValue(const Value& tree, T& out) {
  static_assert(std::is_copy_constructible_v<T>, "json: decoding fills a copy, so the target must be copyable");
  try {
    T filled = out;
    record::Path path;
    if (auto err = internal::Decode(tree, filled, path)) return err;
    out = std::move(filled);
    return {};
  } catch (...) {
    base::RethrowUnwinding();
    return base::Error::New("json: cannot decode into " + std::string(base::TypeName<T>()));
  }
}

}  // namespace json
