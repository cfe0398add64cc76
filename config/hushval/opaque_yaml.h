// hushval/opaque_yaml.h: yaml-cpp writes a String, or any type derived from it, as
// its mask, and decodes one from a scalar unchanged.
//
//   #include <hushval/opaque_yaml.h>    // where a file hands a String to yaml-cpp
//   YAML::Node(s).as<std::string>() == "[REDACTED]"
//   emitter << s;                       // as emitter << std::string("[REDACTED]")
//   node["password"].as<hushval::String>()  // the scalar's text, held unchanged
//
// The emitter writes the mask exactly as it writes the plain string, with the
// settings it has at that point: double-quoted in its automatic style (a plain
// scalar cannot begin with "["), single-quoted after YAML::SingleQuoted, a literal
// block after YAML::Literal; the emitter's settings are left as they were.
//
// Without this header, none of that compiles.
//
// A String cannot be a key of a YAML::Node, nor be held in one (node[s],
// node.remove(s), node[std::vector<hushval::String>{s}], a Node made from a
// std::map keyed by Strings do not compile): looking a key up compares the held
// text with each key, which would tell whether a key equals the secret, while
// adding one would write the mask. Node::force_insert(s, value) is not caught: it
// writes the key "[REDACTED]".
#pragma once

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hushval/opaque.h"

namespace hushval::internal {

template <class T>
inline constexpr bool kIsString = std::is_base_of_v<String, T>;

// Whether yaml-cpp decodes a value of T into Strings somewhere: T itself, or one
// of the containers it decodes (its convert<> specializations) around one.
template <class T>
struct HoldsString : std::bool_constant<kIsString<T> > {};
template <class T, class A>
struct HoldsString<std::vector<T, A> > : HoldsString<T> {};
template <class T, class A>
struct HoldsString<std::list<T, A> > : HoldsString<T> {};
template <class T, std::size_t N>
struct HoldsString<std::array<T, N> > : HoldsString<T> {};
template <class T, class U>
struct HoldsString<std::pair<T, U> > : std::bool_constant<HoldsString<T>::value || HoldsString<U>::value> {};
template <class K, class V, class C, class A>
struct HoldsString<std::map<K, V, C, A> > : std::bool_constant<HoldsString<K>::value || HoldsString<V>::value> {};
template <class T>
inline constexpr bool kHoldsString = HoldsString<T>::value;

inline std::string Mask(const String& s) {
  const auto [bytes, err] = s.MarshalText();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace hushval::internal

template <class T>
requires hushval::internal::kIsString<T>
struct YAML::convert<T> {
  static Node encode(const T& s) { return Node(hushval::internal::Mask(s)); }
  static bool decode(const Node& node, T& s) {
    if (!node.IsScalar()) return false;
    static_cast<hushval::String&>(s) = hushval::String(node.Scalar());
    return true;
  }
};

// A std::map keyed by Strings would write every key as the mask: a document with
// repeated keys, which readers refuse or merge. Decoding one, whose keys are the
// document's own text, is fine.
// (Not "Key", "Value": those are YAML emitter manipulators, which hide a parameter.)
template <class K, class V, class Compare, class Allocator>
requires hushval::internal::kIsString<K>
struct YAML::convert<std::map<K, V, Compare, Allocator> > {
  using Map = std::map<K, V, Compare, Allocator>;
  static YAML::Node encode(const Map&) {
    static_assert(!hushval::internal::kIsString<K>, "a hushval::String cannot be a YAML key");
    return YAML::Node();
  }
  static bool decode(const YAML::Node& node, Map& map) {
    if (!node.IsMap()) return false;
    map.clear();
    for (const auto& entry : node) map[entry.first.template as<K>()] = entry.second.template as<V>();
    return true;
  }
};

// The lookups of a node's sequence index and of its map keys go through these. A
// key that holds Strings (a std::vector of them, say) is looked up as one: each
// key of the node is decoded into its type and compared with it.
// (Not "Key": that is a YAML emitter manipulator, which hides the parameter.)
template <class KeyType>
requires hushval::internal::kHoldsString<KeyType>
struct YAML::detail::get_idx<KeyType, void> {
  static node* get(const std::vector<node*>&, const KeyType&, const shared_memory_holder&) {
    static_assert(!hushval::internal::kHoldsString<KeyType>, "a hushval::String cannot be a YAML key");
    return nullptr;
  }
};

template <class KeyType>
requires hushval::internal::kHoldsString<KeyType>
struct YAML::detail::remove_idx<KeyType, void> {
  static bool remove(std::vector<node*>&, const KeyType&, std::size_t&) {
    static_assert(!hushval::internal::kHoldsString<KeyType>, "a hushval::String cannot be a YAML key");
    return false;
  }
};

namespace hushval {

template <class T>
requires internal::kIsString<T> YAML::Emitter& operator<<(YAML::Emitter& out, const T& s) {
  return out << internal::Mask(s);
}

}  // namespace hushval
