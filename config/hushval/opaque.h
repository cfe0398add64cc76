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
// There is no implicit conversion to or from a string type, no range interface
// and no access to the characters: each of those would let some printer reach the
// text. (The one implicit conversion, to the string view of {fmt}, exists only
// where <hushval/opaque_fmt.h> is included, and gives the mask.)
// Decoders fill a String from a plain string unchanged.
//
// Memory hygiene: the held bytes live in pages excluded from core dumps and
// locked against swap where the system allows, never in the String object; they
// are wiped when a String is destroyed or assigned over (a moved-from String is
// empty). Equality takes time independent of where two texts differ; there is no
// std::hash over the text. Constructing or copying a non-empty String throws
// std::bad_alloc when no memory can be mapped, as std::string does.
//
// Printers and encoders, each of which holds for a type derived from String too:
//   std::ostream   this header;
//   nlohmann JSON  this header: nlohmann finds the hooks below by argument-dependent
//                  lookup, whatever the include order, with no nlohmann header here;
//                  a map template keyed by Strings (std::map, one taking a
//                  capacity too, ...) is refused as an object, whose keys
//                  would be the held texts; a map class of one's own outside
//                  this namespace whose template arguments name no String is
//                  not (see to_json below);
//   {fmt}, spdlog  #include <hushval/opaque_fmt.h>
//   std::format    #include <hushval/opaque_std_format.h>
//   yaml-cpp       #include <hushval/opaque_yaml.h>
// This header includes none of those libraries, so that it costs a file little to
// include. Without its integration header, printing or encoding a String with one
// of the last three does not compile; it never shows the held text.
#pragma once

#if __cplusplus < 202002L
#error "hushval needs C++20"
#else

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

namespace internal {

void WipeLong(void* data, std::size_t size) noexcept;

// Overwrites `size` bytes at `data` in a way the compiler cannot drop. Up to 16
// bytes (all that std::string keeps inside itself) in overlapping stores made
// here, which cost a fraction of a call to the C library.
inline void Wipe(void* data, std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(data);
  if (size > 16) return WipeLong(data, size);
  if (size >= 8) {
    __builtin_memset(p, 0, 8);
    __builtin_memset(p + size - 8, 0, 8);
  } else if (size >= 4) {
    __builtin_memset(p, 0, 4);
    __builtin_memset(p + size - 4, 0, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
  }
  asm volatile("" : : "r"(p) : "memory");
}

// What every rendering shows, whatever the held text.
inline constexpr std::string_view kMask = "[REDACTED]";

// The view types a String converts to implicitly, as the mask: none here. An
// integration header names a printing library's own view type where that library
// prints a type convertible to it exactly as a string (see hushval/opaque_fmt.h).
template <class View>
inline constexpr bool kMaskView = false;

// The held bytes of a String: a slot in pages that the process keeps out of core
// dumps and, where it may, out of swap (hushval/internal/secret_arena.h). Never
// inside the object itself, which may sit on a stack or in a container's storage
// that a dump takes along. The slot is wiped when it is let go.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const char* data, std::size_t size);  // throws std::bad_alloc
  SecretText(const SecretText& other) : SecretText(other.data_, other.size_) {}
  SecretText(SecretText&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() {
    if (data_ != nullptr) Release();
  }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + size_; }

 private:
  void Release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace internal

class String {
 public:
  String() = default;
  explicit String(std::string_view text) : text_(text.data(), text.size()) {}
  // A null pointer gives the empty text.
  explicit String(const char* text) : String(text == nullptr ? std::string_view() : std::string_view(text)) {}
  // The source is wiped whole (moving a short std::string leaves its bytes in
  // place) and left empty, also when no slot can be had for its copy.
  explicit String(std::string&& text) try : String(std::string_view(text)) { WipeSource(text); } catch (...) {
    WipeSource(text);
  }

  // Copying takes a slot of its own; moving hands the slot over and leaves the
  // source empty. Whatever lets a slot go wipes it.
  String(const String&) = default;
  String(String&&) noexcept = default;
  String& operator=(const String&) = default;
  String& operator=(String&&) noexcept = default;
  ~String() = default;

  // Reveals the held text. Explicit on purpose: static_cast<std::string>(s).
  explicit operator std::string() const { return std::string(text_.data(), text_.size()); }

  // The mask, as a view type an integration header has named (kMaskView).
  template <class View>
  requires internal::kMaskView<View>
  operator View() const noexcept { return View(internal::kMask.data(), internal::kMask.size()); }

  std::pair<std::vector<std::uint8_t>, std::error_code> MarshalText() const;
  std::pair<std::vector<std::uint8_t>, std::error_code> MarshalBinary() const;
  std::string ToString() const;
  std::string SourceString() const;

  // Compares the held texts in time that does not depend on where they differ.
  friend bool operator==(const String& a, const String& b) noexcept;

 private:
  static void WipeSource(std::string& text) noexcept {
    internal::Wipe(text.data(), text.capacity());
    text.clear();
  }

  internal::SecretText text_;
};

std::ostream& operator<<(std::ostream& out, const String& s);

// nlohmann JSON, every basic_json flavour, finds these two by argument-dependent
// lookup: they need no nlohmann header, so they hold whatever the include order and
// wherever nlohmann's header lives, and for every type derived from String.
//
// nlohmann's generic string conversion would otherwise take the explicit
// std::string conversion and write the held text. Its template head is repeated
// here, so that the added constraint makes this hook the better match for String
// and for types derived from it alike. Should a release of nlohmann change that
// head, the two can at worst become ambiguous: a compile error, never the text.
template <class BasicJsonType, class CompatibleString,
          std::enable_if_t<std::is_constructible<typename BasicJsonType::string_t, CompatibleString>::value, int> = 0>
requires std::is_base_of_v<String, CompatibleString>
void to_json(BasicJsonType& j, const CompatibleString& s) {
  const auto [bytes, err] = static_cast<const String&>(s).MarshalText();
  j = typename BasicJsonType::string_t(bytes.begin(), bytes.end());
}

namespace internal {

template <class Object>
concept StringKeyed = requires {
  typename Object::key_type;
  typename Object::mapped_type;
}
&&std::is_base_of_v<String, typename Object::key_type>;

template <class T>
inline constexpr bool kTemplateOfTypes = false;
template <template <class...> class Template, class... Args>
inline constexpr bool kTemplateOfTypes<Template<Args...> > = true;

template <class Object>
concept StringKeyedBeyondTypes = StringKeyed<Object> && !kTemplateOfTypes<Object>;

// Refuses as the call is resolved, where being the better match is out of reach.
template <class Object>
struct NoStringKey {
  static_assert(!StringKeyedBeyondTypes<Object>, "a hushval::String cannot be a JSON object key");
  using type = int;
};

}  // namespace internal

// A String as the key of a JSON object: nlohmann makes each key with the explicit
// conversion, the held text, as it asks only whether a std::string can be made
// from the key. Masked keys would merge into one, so such an object does not
// compile: for a map template (std::map, std::unordered_map, nlohmann's
// ordered_map, ...) this is a better match than nlohmann's object conversion. A
// class of its own derived from such a map, whose template arguments (if any)
// do not name a String, has no tie to this namespace, and argument-dependent
// lookup cannot find it (see the README).
template <class BasicJsonType, template <class...> class Map, class Key, class... Rest>
requires internal::StringKeyed<Map<Key, Rest...> >
void to_json(BasicJsonType&, const Map<Key, Rest...>&) {
  static_assert(!internal::StringKeyed<Map<Key, Rest...> >, "a hushval::String cannot be a JSON object key");
}

// A template that also takes values (a capacity, say) fits no head that could be
// a better match than nlohmann's conversion for any type: the two would be
// ambiguous, which nlohmann's own checks take for "cannot convert", with no word
// of why. The refusal is made while the candidates are gathered instead.
template <class BasicJsonType, class Map, typename internal::NoStringKey<Map>::type = 0>
requires internal::StringKeyedBeyondTypes<Map>
void to_json(BasicJsonType&, const Map&) {}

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

#endif  // C++20
