// verb/verb.h: printf-style formatting with verbs, type-safe and hook-aware.
//
//   verb::Sprintf("--- FAIL: %s (%.2fs)", name, seconds);
//   verb::Sprintf("%q", "a\"b");        // "\"a\\\"b\""
//   verb::Sprintf("%x", "hi");          // "6869"
//
// Each verb takes the next argument: %v (natural form), %+v, %#v (source-literal
// form), %s, %q (double-quoted, escaped), %x/%X (hexadecimal), %d, %t, %f/%e/%g.
// Flags (- + # 0 space), width and precision are read as in C's printf; "%%" is a
// percent sign. A verb that does not fit its argument, a missing or a surplus
// argument is written into the output ("%!d(std::string=hi)", "%!s(MISSING)",
// "%!(EXTRA int=1)"); formatting never throws for bad input.
//
// A type takes part by declaring member hooks, which are found by name:
//   std::string ToString() const;      // its text, for every verb but %#v
//   std::string SourceString() const;  // its text for %#v, written unchanged
// A value with ToString is formatted as if it were the returned plain string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "base/type_name.h"

namespace verb {

template <class T>
concept HasToString = requires(const T& v) {
  { v.ToString() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasSourceString = requires(const T& v) {
  { v.SourceString() } -> std::convertible_to<std::string>;
};

// One argument, seen through a non-owning, type-erased view. It must not outlive
// the value it was made from; Sprintf keeps it within one call.
class Arg {
 public:
  enum class Kind : std::uint8_t { kBool, kInt, kUint, kFloat, kString, kBytes, kHooked, kUnsupported };

  template <class T>
  Arg(const T& value) noexcept : type_name_(base::TypeName<T>()) {  // NOLINT: implicit by design
    using U = std::remove_cvref_t<T>;
    if constexpr (HasToString<U>) {
      kind_ = Kind::kHooked;
      hooked_.object = &value;
      hooked_.text = [](const void* p) -> std::string { return static_cast<const U*>(p)->ToString(); };
      if constexpr (HasSourceString<U>) {
        hooked_.source = [](const void* p) -> std::string { return static_cast<const U*>(p)->SourceString(); };
      } else {
        hooked_.source = nullptr;
      }
    } else if constexpr (std::is_same_v<U, std::error_code>) {
      kind_ = Kind::kHooked;
      hooked_.object = &value;
      hooked_.text = [](const void* p) -> std::string {
        const auto& ec = *static_cast<const std::error_code*>(p);
        return ec ? ec.message() : "<nil>";
      };
      hooked_.source = nullptr;
    } else if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::kBool;
      bool_ = value;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      kind_ = Kind::kInt;
      int_ = value;
    } else if constexpr (std::is_integral_v<U>) {
      kind_ = Kind::kUint;
      uint_ = value;
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::kFloat;
      float_ = static_cast<double>(value);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      kind_ = Kind::kString;
      const std::string_view text(value);
      string_ = {text.data(), text.size()};
    } else if constexpr (std::is_convertible_v<const U&, std::span<const std::uint8_t>>) {
      kind_ = Kind::kBytes;
      const std::span<const std::uint8_t> bytes(value);
      bytes_ = {bytes.data(), bytes.size()};
    } else {
      kind_ = Kind::kUnsupported;
    }
  }

  Kind kind() const noexcept { return kind_; }
  std::string_view type_name() const noexcept { return type_name_; }
  bool as_bool() const noexcept { return bool_; }
  long long as_int() const noexcept { return int_; }
  unsigned long long as_uint() const noexcept { return uint_; }
  double as_float() const noexcept { return float_; }
  std::string_view as_string() const noexcept { return {string_.data, string_.size}; }
  std::span<const std::uint8_t> as_bytes() const noexcept { return {bytes_.data, bytes_.size}; }
  // Hook results; only for kHooked. HasSource() tells whether SourceText() is the
  // type's own hook.
  std::string Text() const { return hooked_.text(hooked_.object); }
  bool HasSource() const noexcept { return hooked_.source != nullptr; }
  std::string SourceText() const { return hooked_.source(hooked_.object); }

 private:
  // Plain spans, so that the union stays trivial.
  struct Chars {
    const char* data;
    std::size_t size;
  };
  struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
  };
  struct Hooked {
    const void* object;
    std::string (*text)(const void*);
    std::string (*source)(const void*);
  };

  Kind kind_;
  std::string_view type_name_;
  union {
    bool bool_;
    long long int_;
    unsigned long long uint_;
    double float_;
    Chars string_;
    Bytes bytes_;
    Hooked hooked_;
  };
};

// Formats `format` with `args`; the workhorse behind Sprintf.
std::string Format(std::string_view format, std::span<const Arg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Format(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list);
  }
}

// The double-quoted, escaped literal of `text`: what "%q" writes for a string.
std::string Quote(std::string_view text);

}  // namespace verb
