// record/kind.h: which of the encoders' rules a C++ type falls under, decided here
// once for every encoder.
//
//   record::KindOf<hushval::String>()             == record::Kind::kHooked
//   record::KindOf<std::optional<std::string>>()  == record::Kind::kOptional
//   record::KindOf<const char*>()                 == record::Kind::kText
//   record::KindOf<std::map<std::string, int>>()  == record::Kind::kStringMap
//
//   if constexpr (record::KindOf<T>() == record::Kind::kHooked) { ... }
//
// The rules are tried in the order of Kind's enumerators, and the first that fits
// decides. The hook comes first, and that ordering is the point: a type that masks
// its value usually also converts explicitly to std::string, may declare Fields()
// as well, and any later rule could take a route that writes the held text
// (record/text_hook.h). Text comes before pointers, so that a C string is text, and
// bool before the integers. Each encoder writes each kind in its own way and decides
// alone what becomes of kOther.
#pragma once

#include <type_traits>

#include "record/record.h"
#include "record/shapes.h"
#include "record/text_hook.h"

namespace record {

enum class Kind {
  kHooked,     // a MarshalText hook (record/text_hook.h)
  kRecord,     // a static Fields() (record/record.h)
  kOptional,   // std::optional
  kText,       // std::string, std::string_view, C strings and char arrays
  kBool,       // bool
  kInteger,    // the other integral types, the character types among them
  kFloat,      // float, double, long double
  kStringMap,  // std::map keyed by std::string in ascending order (record/shapes.h)
  kSequence,   // std::vector, std::array
  kPointer,    // any other pointer: no encoder writes what one points to
  kOther,      // none of the above
};

// The kind of T, by the first rule above that fits.
template <class T>
consteval Kind KindOf() {
  if (TextMarshaler<T>) return Kind::kHooked;
  if (Record<T>) return Kind::kRecord;
  if (IsOptional<T>) return Kind::kOptional;
  if (IsText<T>) return Kind::kText;
  if (std::is_same_v<T, bool>) return Kind::kBool;
  if (std::is_integral_v<T>) return Kind::kInteger;
  if (std::is_floating_point_v<T>) return Kind::kFloat;
  if (IsStringMap<T>) return Kind::kStringMap;
  if (IsSequence<T>) return Kind::kSequence;
  if (std::is_pointer_v<T>) return Kind::kPointer;
  return Kind::kOther;
}

}  // namespace record
