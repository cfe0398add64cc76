// record/shapes.h: the standard types that generic encoders treat specially.
//
//   record::IsStringMap<std::map<std::string, int>>   // true
//   record::IsSequence<std::array<int, 3>>            // true
//   record::IsText<const char*>                       // true
//   record::AsText(std::string("hi"))                 // std::string_view "hi"
//
// Encoders map these shapes onto their document model: an optional is the value or
// null, a sequence is a list, a string-keyed map is a mapping, text is a string.
// Anything else is a record, a hooked type, a scalar, or left to the encoder's own
// fallback.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace record {

template <class T>
inline constexpr bool IsOptional = false;
template <class T>
inline constexpr bool IsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool IsVector = false;
template <class T, class A>
inline constexpr bool IsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool IsStdArray = false;
template <class T, std::size_t N>
inline constexpr bool IsStdArray<std::array<T, N>> = true;

template <class T>
inline constexpr bool IsSequence = IsVector<T> || IsStdArray<T>;

// Only maps that iterate in ascending key order: an encoding must not depend on a
// custom comparator.
template <class T>
inline constexpr bool IsStringMap = false;
template <class V, class A>
inline constexpr bool IsStringMap<std::map<std::string, V, std::less<std::string>, A>> = true;
template <class V, class A>
inline constexpr bool IsStringMap<std::map<std::string, V, std::less<>, A>> = true;

// Text that encodes as a string: std::string, std::string_view and C strings.
template <class T>
inline constexpr bool IsText = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                               std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                               (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);

// The characters of a text value. A char array ends at its first NUL or at its bound;
// a null pointer reads as empty (encoders that can say null check for it first).
template <class T>
requires IsText<T> std::string_view AsText(const T& v) {
  if constexpr (std::is_array_v<T>) {
    const std::string_view whole(v, std::extent_v<T>);
    return whole.substr(0, whole.find('\0'));
  } else if constexpr (std::is_pointer_v<T>) {
    return v == nullptr ? std::string_view() : std::string_view(v);
  } else {
    return std::string_view(v);
  }
}

}  // namespace record
