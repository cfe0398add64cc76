// hushval/opaque_yaml.h: yaml-cpp writes a String as its mask. Included by
// hushval/opaque.h when yaml-cpp is available.
//
//   YAML::Node n = s;   n.as<std::string>() == "[REDACTED]"
//   emitter << s;       // '[REDACTED]'
// Decoding a node into a String keeps the node's text unchanged.
#pragma once

#include <yaml-cpp/yaml.h>

#include "hushval/opaque.h"

template <>
struct YAML::convert<hushval::String> {
  static Node encode(const hushval::String& s) {
    const auto [bytes, err] = s.MarshalText();
    return Node(std::string(bytes.begin(), bytes.end()));
  }
  static bool decode(const Node& node, hushval::String& s) {
    if (!node.IsScalar()) return false;
    s = hushval::String(node.Scalar());
    return true;
  }
};

namespace hushval {

// Single-quoted: a plain scalar cannot begin with "[".
inline YAML::Emitter& operator<<(YAML::Emitter& out, const String& s) {
  const auto [bytes, err] = s.MarshalText();
  return out << YAML::SingleQuoted << std::string(bytes.begin(), bytes.end());
}

}  // namespace hushval
