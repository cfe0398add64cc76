// base/type_name.h: a readable, compile-time name for a C++ type.
//
//   base::TypeName<std::string>()               == "std::string"
//   base::TypeName<std::vector<std::string>>()  == "std::vector<std::string>"
//   base::TypeName<hushval::String>()           == "hushval::String"
//
// Used where a report must say which type a value has (a failed comparison of two
// different types, a verb that does not fit its argument).
//
// The name is the compiler's own spelling, tidied so that g++ and clang agree and
// people can read it: library-internal namespaces are dropped, std::string and
// std::string_view are named as written in code, "long long int" is "long long",
// "const char *" is "const char*". Byte sequences read as std::uint8_t. The result
// has static storage and is the same on every call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The layer lives inside namespace hushval: the installed libhushval.a carries
// what the verb layer uses of it. Code in this repository calls it base::.
namespace hushval::base {

namespace internal {

template <class T>
constexpr std::string_view Raw() {
  // The compiler spells the template argument inside the function's own signature:
  // gcc: "... Raw() [with T = X; ...]", clang: "... Raw() [T = X]".
  std::string_view s = __PRETTY_FUNCTION__;
  const std::size_t start = s.find("T = ") + 4;
  std::size_t end = s.find(';', start);
  if (end == std::string_view::npos) end = s.rfind(']');
  return s.substr(start, end - start);
}

struct Rewrite {
  std::string_view from, to;
};

// Tried in order at each position, so a longer spelling comes before any prefix of
// it. Every replacement is no longer than what it replaces.
inline constexpr Rewrite kRewrites[] = {
    {"std::__cxx11::basic_string<char>", "std::string"},  // g++ names the ABI namespace
    {"std::basic_string<char>", "std::string"},
    {"std::basic_string_view<char>", "std::string_view"},
    {"std::__cxx11::", "std::"},
    {", 18446744073709551615>", ">"},  // clang spells out std::span's dynamic extent
    {"long long unsigned int", "unsigned long long"},
    {"long unsigned int", "unsigned long"},
    {"short unsigned int", "unsigned short"},
    {"long long int", "long long"},
    {"long int", "long"},
    {"short int", "short"},
    {" >", ">"},
    {" *", "*"},
    {" &", "&"},
};

constexpr bool IsWordChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A rewrite applies only at word boundaries, so "long int" never matches inside
// "my_long intx".
constexpr bool MatchesAt(std::string_view text, std::size_t at, std::string_view word) {
  if (text.substr(at, word.size()) != word) return false;
  if (IsWordChar(word.front()) && at > 0 && IsWordChar(text[at - 1])) return false;
  const std::size_t after = at + word.size();
  if (IsWordChar(word.back()) && after < text.size() && IsWordChar(text[after])) return false;
  return true;
}

template <std::size_t N>
struct FixedName {
  std::array<char, N> text{};
  std::size_t size = 0;
};

// Applies kRewrites in one left-to-right pass; rewritten text is not scanned again.
inline constexpr std::size_t kNoRewrite = std::size(kRewrites);

// The index of the first rewrite that applies at `at`, or kNoRewrite. Indexes
// rather than pointers: g++'s -fsanitize=undefined turns null checks on pointers
// into the array into something that is no longer a constant expression.
constexpr std::size_t RewriteAt(std::string_view text, std::size_t at) {
  for (std::size_t r = 0; r < kNoRewrite; ++r) {
    if (MatchesAt(text, at, kRewrites[r].from)) return r;
  }
  return kNoRewrite;
}

// Applies kRewrites in one left-to-right pass; rewritten text is not scanned again.
template <std::size_t N>
constexpr FixedName<N> Tidy(std::string_view raw) {
  FixedName<N> out;
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t r = RewriteAt(raw, i);
    if (r == kNoRewrite) {
      out.text[out.size++] = raw[i++];
      continue;
    }
    for (char c : kRewrites[r].to) out.text[out.size++] = c;
    i += kRewrites[r].from.size();
  }
  return out;
}

template <class T>
inline constexpr auto kTidyName = Tidy<Raw<T>().size()>(Raw<T>());

}  // namespace internal

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return "std::vector<std::uint8_t>";
  } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
    return "std::span<const std::uint8_t>";
  } else {
    const auto& name = internal::kTidyName<T>;
    return {name.text.data(), name.size};
  }
}

}  // namespace hushval::base

namespace base = hushval::base;
