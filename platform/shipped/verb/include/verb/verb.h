// verb/verb.h: printf-style formatting with verbs, type-safe and hook-aware.
//
//   verb::Sprintf("--- FAIL: %s (%.2fs)", name, seconds);
//   verb::Sprintf("%q", "a\"b");        // "\"a\\\"b\""
//   verb::Sprintf("%x", "hi");          // "6869"
//   verb::Sprintf("%-6d|", 42);         // "42    |"
//
// A format is literal text with directives "%[flags][width][.precision]verb".
// Each directive but "%%" takes the next argument.
//
// Flags: '-' left-aligns; '0' pads numbers with zeros after the sign (never text,
// and not with '-'); '+' always signs numbers and makes %q escape all non-ASCII;
// ' ' leaves a blank for the sign of a positive number, and between bytes with
// %x; '#' the alternate form (0x / 0 / 0b prefixes, %#v, %#U).
// Width: the least number of characters (UTF-8 characters, not bytes) written,
// padded with blanks on the left unless '-'.
// Precision: for text, at most that many characters of the input (whole UTF-8
// characters; for %x/%X that many bytes); for floats, digits after the point
// (%e %f) or significant digits (%g); for integers, the least number of digits.
// Either may be "*", taken from the next argument, which must be an integer; a
// negative "*" width left-aligns. Widths and precisions above 1000000 are refused.
//
// Verbs by argument:
//   text (std::string, std::string_view, const char*, ...):
//     %s %v %+v  the text;  %q %#v  a double-quoted, escaped literal (see Quote);
//     %x %X  two hex digits per byte ("% x" blank-separated, "%#x" with 0x).
//   bytes (std::vector<std::uint8_t>, std::span<const std::uint8_t>, ...):
//     %s %q %x %X as the text of those bytes;  %v %d "[1 2 3]";  %#v "{0x01, 0x02}".
//   integers (char included: it is a number here) and enums:
//     %d %v decimal;  %b %o %O %x %X  bases 2, 8, 8 with "0o", 16;  %c  the
//     character;  %q  a quoted character literal;  %U  "U+0041" ("%#U" adds 'A').
//   floating point: %f %F %e %E %g %G (%e and %f default to 6 digits); %v is %g;
//     without a precision %g gives the shortest text that reads back exactly
//     (exponent form below 1e-4 and from 1e6 on). A float keeps a float's
//     shortest text (0.1f is "0.1"). Infinities are "+Inf" and "-Inf",
//     not-a-number "NaN". '#' has no effect.
//   bool: %t %v "true" / "false".
//   std::error_code: its message, "<nil>" when it holds no error.
//
// Hooks: a type takes part by declaring const member functions, found by name:
//   std::string ToString() const;      // its text, for every verb but %#v
//   std::string SourceString() const;  // its text for %#v, written unchanged
// %#v writes SourceString() (padded to the width, nothing else), or the quoted
// ToString() text when the type has no SourceString. Every other verb formats
// the ToString() text exactly as a plain string with the same flags, width and
// precision. Hooks win over anything else the type offers (a conversion to
// std::string_view, being a byte range), and whatever goes wrong, the output shows
// a hooked value only through its hooks.
//
// Errors are written into the output, never thrown:
//   "%!d(std::string=hi)"   a verb that does not fit its argument (the value as %v;
//                           for a hooked type its ToString() text)
//   "%!d(MISSING)"          no argument left for the verb
//   "%!(EXTRA int=1, ...)"  arguments left over, each as type=value
//   "%!(NOVERB)"            the format ends inside a directive
//   "%!(BADWIDTH)", "%!(BADPREC)"  a "*" argument that is not a fitting integer,
//                           or a number above the cap
//   "%!v(T=PANIC in ToString)"  a hook threw a std::exception (its message is
//                           not shown: it could hold the hidden value)
// A type the formatter does not know shows as "%!v(T=?)"; a null C string as
// "<nil>" with %v. Nothing throws but running out of memory and hooks that throw
// what is not a std::exception. Formatting keeps no state: any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "base/type_name.h"

// The layer lives inside namespace hushval because the installed libhushval.a
// carries it (SourceString formats through it), and a program with a verb of its
// own must not meet it there. Code in this repository calls it verb::.
namespace hushval::verb {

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
  enum class Kind : std::uint8_t {
    kBool,
    kInt,
    kUint,
    kFloat,
    kString,
    kBytes,
    kHooked,
    kNil,  // a null pointer where text was expected
    kUnsupported,
  };

  template <class T>
  Arg(const T& value) noexcept  // NOLINT: implicit by design
      : type_name_(base::TypeName<std::decay_t<const T>>()) {
    using U = std::remove_cvref_t<T>;
    if constexpr (HasToString<U>) {
      SetHooked(value);
    } else if constexpr (std::is_same_v<U, std::error_code>) {
      kind_ = Kind::kHooked;
      hooked_ = {&value, &ErrorCodeText, nullptr};
    } else if constexpr (std::is_same_v<U, bool>) {
      kind_ = Kind::kBool;
      bool_ = value;
    } else if constexpr (std::is_enum_v<U>) {
      SetInteger(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U>) {
      SetInteger(value);
    } else if constexpr (std::is_floating_point_v<U>) {
      kind_ = Kind::kFloat;
      float_ = static_cast<double>(value);
      single_precision_ = std::is_same_v<U, float>;
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      kind_ = Kind::kNil;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      SetText(value);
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
  // True when the argument was a float: its shortest text is that of a float.
  bool is_single_precision() const noexcept { return single_precision_; }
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

  template <class U>
  void SetHooked(const U& value) noexcept {
    kind_ = Kind::kHooked;
    hooked_.object = &value;
    hooked_.text = [](const void* p) -> std::string { return static_cast<const U*>(p)->ToString(); };
    hooked_.source = nullptr;
    if constexpr (HasSourceString<U>) {
      hooked_.source = [](const void* p) -> std::string { return static_cast<const U*>(p)->SourceString(); };
    }
  }

  template <class I>
  void SetInteger(I value) noexcept {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::kInt;
      int_ = value;
    } else {
      kind_ = Kind::kUint;
      uint_ = value;
    }
  }

  template <class U>
  void SetText(const U& value) noexcept {
    if constexpr (std::is_pointer_v<U>) {
      // A null C string has no text; string_view would read through it.
      if (value == nullptr) {
        kind_ = Kind::kNil;
        return;
      }
    }
    std::string_view text;
    if constexpr (std::is_array_v<U>) {
      // A char array need not hold a NUL: take its text up to the first one, if any.
      const std::string_view whole(value, std::extent_v<U>);
      text = whole.substr(0, whole.find('\0'));
    } else {
      text = value;
    }
    kind_ = Kind::kString;
    string_ = {text.data(), text.size()};
  }

  static std::string ErrorCodeText(const void* p) {
    const auto& code = *static_cast<const std::error_code*>(p);
    return code ? code.message() : "<nil>";
  }

  Kind kind_ = Kind::kUnsupported;
  bool single_precision_ = false;
  std::string_view type_name_;
  union {
    bool bool_;
    long long int_;
    unsigned long long uint_;
    double float_;
    Chars string_;
    Bytes bytes_;
    Hooked hooked_{};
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
// Printable characters (ASCII and Unicode letters, marks, numbers, punctuation,
// symbols, the space) stand bare, except '"' and '\', which get a backslash;
// \a \b \f \n \r \t \v are escaped by name, other controls below U+0020 and DEL
// as \xNN, other non-printable characters (C1 controls, format characters such as
// U+200B, other spaces, private-use, unassigned) as \uXXXX or \UXXXXXXXX; each
// byte that is not part of valid UTF-8 as \xNN. Hex digits are lowercase.
std::string Quote(std::string_view text);

}  // namespace hushval::verb

namespace verb = hushval::verb;
