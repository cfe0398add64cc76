// hushval/opaque.h: String, a configuration value that never shows itself.
//
// A String holds a sensitive value (a token, a password) exactly as it was set,
// while every rendering that printing or encoding machinery reaches for yields the
// fixed mask "[REDACTED]". Only the explicit conversion to std::string reveals it:
//
//   hushval::String token("s3cr3t");
//   fmt::print("{}\n", token);                  // [REDACTED]
//   std::cout << token;                         // [REDACTED]
//   nlohmann::json j = token;                   // "[REDACTED]"
//   auto [text, err] = token.MarshalText();     // the ten bytes of the mask
//   Connect(static_cast<std::string>(token));   // the held text, on purpose
//
// Made from a std::string, a std::string_view or a C string (a null pointer gives
// the empty text), always explicitly; a std::string given as an rvalue is wiped.
//
// Rendering hooks (each ignores the held text; none can fail):
//   MarshalText()   mask bytes, for text encoders (JSON, YAML)
//   MarshalBinary() mask bytes, for binary encoders
//   ToString()      mask text, for formatted printing with every verb but "%#v"
//   SourceString()  the mask as a double-quoted literal, for "%#v"
// Byte hooks return a fresh sequence owned by the caller, with an empty error.
//
// There is no implicit conversion in either direction, no range interface and no
// access to the characters: each of those would let some printer reach the text.
// Decoders fill a String from a plain string unchanged.
//
// Memory hygiene: the held bytes are wiped when a String is destroyed, assigned
// over or moved from, and when its storage is released; equality takes time
// independent of where two texts differ; there is no std::hash over the text.
//
// Every integration below holds for a type derived from String as for String.
// nlohmann JSON needs nothing more than this header: it finds the hooks declared
// here by argument-dependent lookup. The integrations with the other printers and
// encoders available to the including translation unit ({fmt}, std::format,
// yaml-cpp) come with this header too (hushval/opaque_fmt.h, opaque_std_format.h,
// opaque_yaml.h), so that no code can see String without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace hushval {

namespace detail {

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void Wipe(void* data, std::size_t size) noexcept;

// Wipes every buffer it hands back, so that no reallocation or release of a
// String's storage leaves the held bytes behind in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT: allocator rebinding

  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }

  friend bool operator==(const WipingAllocator&, const WipingAllocator&) noexcept { return true; }
};

}  // namespace detail

class String {
 public:
  String() = default;
  explicit String(std::string_view text) : text_(text.data(), text.size()) {}
  // A null pointer gives the empty text.
  explicit String(const char* text) : String(text == nullptr ? std::string_view() : std::string_view(text)) {}
  // The source is wiped whole (moving a short std::string leaves its bytes in
  // place) and left empty.
  explicit String(std::string&& text) : String(std::string_view(text)) {
    detail::Wipe(text.data(), text.capacity());
    text.clear();
  }

  String(const String&) = default;
  String(String&& other) noexcept : text_(std::move(other.text_)) { other.Wipe(); }
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  ~String() { Wipe(); }

  // Reveals the held text. Explicit on purpose: static_cast<std::string>(s).
  explicit operator std::string() const { return std::string(text_.data(), text_.size()); }

  std::pair<std::vector<std::uint8_t>, std::error_code> MarshalText() const;
  std::pair<std::vector<std::uint8_t>, std::error_code> MarshalBinary() const;
  std::string ToString() const;
  std::string SourceString() const;

  // Compares the held texts in time that does not depend on where they differ.
  friend bool operator==(const String& a, const String& b) noexcept;

 private:
  using Text = std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>>;

  // Clears the whole buffer, the in-object one of short texts included.
  void Wipe() noexcept { detail::Wipe(text_.data(), text_.capacity()); }

  Text text_;
};

std::ostream& operator<<(std::ostream& out, const String& s);

// nlohmann JSON, every basic_json flavour, finds these two by argument-dependent
// lookup: they need no nlohmann header, so they hold whatever the include order and
// wherever nlohmann's header lives, and for every type derived from String.
//
// nlohmann's generic string conversion would otherwise take the explicit
// std::string conversion and write the held text. Its template head is repeated
// here, so that the added constraint makes this hook the better match for String
// and for types derived from it alike; should a release of nlohmann change that
// head, the two become ambiguous, a compile error.
template <class BasicJsonType, class CompatibleString,
          std::enable_if_t<std::is_constructible<typename BasicJsonType::string_t, CompatibleString>::value, int> = 0>
  requires std::is_base_of_v<String, CompatibleString>
void to_json(BasicJsonType& j, const CompatibleString& s) {
  const auto [bytes, err] = static_cast<const String&>(s).MarshalText();
  j = typename BasicJsonType::string_t(bytes.begin(), bytes.end());
}

// Decodes a JSON string unchanged, with no copy of the text on the way; anything
// else fails with nlohmann's own type error.
template <class BasicJsonType>
  requires requires { typename BasicJsonType::string_t; }
void from_json(const BasicJsonType& j, String& s) {
  if (const auto* text = j.template get_ptr<const typename BasicJsonType::string_t*>()) {
    s = String(std::string_view(text->data(), text->size()));
  } else {
    s = String(j.template get<std::string>());
  }
}

}  // namespace hushval

#if __has_include(<fmt/format.h>)
#include "hushval/opaque_fmt.h"
#endif
#include "hushval/opaque_std_format.h"
#if __has_include(<yaml-cpp/yaml.h>)
#include "hushval/opaque_yaml.h"
#endif
