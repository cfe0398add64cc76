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
// The integrations with the printers and encoders that are available to the
// including translation unit ({fmt}, std::format, std::ostream, nlohmann JSON,
// yaml-cpp) come with this header, so that no code can see String without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <iosfwd>
#include <string>
#include <system_error>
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
  explicit String(std::string text) : text_(text.data(), text.size()) { detail::Wipe(text.data(), text.capacity()); }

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

}  // namespace hushval

#if __has_include(<fmt/format.h>)
#include "hushval/opaque_fmt.h"
#endif
#if __has_include(<format>)
#include <format>
#endif
#if defined(__cpp_lib_format)
#include "hushval/opaque_std_format.h"
#endif
#if __has_include(<nlohmann/json.hpp>)
#include "hushval/opaque_json.h"
#endif
#if __has_include(<yaml-cpp/yaml.h>)
#include "hushval/opaque_yaml.h"
#endif
