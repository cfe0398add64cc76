// record/text_hook.h: the text-encoding hook that generic encoders honour.
//
// A type takes part by declaring a member
//
//   auto MarshalText() const;  // a pair-like (bytes, error), read with structured bindings
//
// whose bytes are a std::vector<std::uint8_t> (any contiguous range of one-byte
// elements will do) and whose error is a std::error_code or a base::Error, truthy
// when the hook failed. Encoders write the bytes as a string scalar in the value's
// place.
//
//   struct Token {
//     std::pair<std::vector<std::uint8_t>, std::error_code> MarshalText() const;
//   };
//   auto [text, err] = record::CallMarshalText(token);
//
// Encoders test for the hook before any other rule. That ordering is the point: a
// type that masks its value usually also converts explicitly to std::string, and a
// generic library conversion would happily take that route and write the held text.
#pragma once

#include <iterator>
#include <string>
#include <utility>

#include "base/error.h"

namespace record {

template <class T>
concept TextMarshaler = requires(const T& v) {
  v.MarshalText();
};

namespace internal {

template <class E>
std::string ErrorText(const E& err) {
  if constexpr (requires { err.Message(); }) {
    return std::string(err.Message());
  } else if constexpr (requires { err.message(); }) {
    return std::string(err.message());
  } else {
    return {};
  }
}

}  // namespace internal

// Calls the hook. On success the result holds its bytes as a string; on failure the
// error holds the hook's own message (which may be empty) and the value is empty.
template <TextMarshaler T>
base::Result<std::string> CallMarshalText(const T& v) {
  auto [bytes, err] = v.MarshalText();
  if (static_cast<bool>(err)) return {{}, base::Error::New(internal::ErrorText(err))};
  static_assert(sizeof(*std::data(bytes)) == 1, "MarshalText must return a sequence of bytes");
  return {std::string(reinterpret_cast<const char*>(std::data(bytes)), std::size(bytes)), {}};
}

}  // namespace record
