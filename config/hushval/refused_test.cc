// What a program cannot write with a String, or include. Each case below must
// fail to compile with the error it names (cmake/CompileFailures.cmake); the rest
// compiles, and shows that the cases fail for their own reason.
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hushval/opaque.h"
#include "hushval/opaque_yaml.h"

namespace {

struct DbPassword : hushval::String {
  using String::String;
};

// A String is a value of a YAML node, never a key.
[[maybe_unused]] YAML::Node Control(const hushval::String& s, const DbPassword& p) {
  YAML::Node node;
  node["password"] = s;
  node["db"] = p;
  node.push_back(s);
  (void)node["password"].as<hushval::String>();
  return node;
}

// Ordered by the held text, which only the caller may do.
struct ByText {
  bool operator()(const hushval::String& a, const hushval::String& b) const {
    return static_cast<std::string>(a) < static_cast<std::string>(b);
  }
};

// A lookup compares the held text with each key: it would tell whether one equals the secret.
#if defined(CASE_yaml_key_lookup)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] bool Case(const YAML::Node& loaded, const hushval::String& s) { return loaded[s].IsDefined(); }
#endif

#if defined(CASE_yaml_key_insert)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] void Case(YAML::Node& node, const hushval::String& s) { node[s] = 1; }
#endif

#if defined(CASE_yaml_key_remove)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] bool Case(YAML::Node& node, const hushval::String& s) { return node.remove(s); }
#endif

#if defined(CASE_yaml_key_derived)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] bool Case(const YAML::Node& loaded, const DbPassword& p) { return loaded[p].IsDefined(); }
#endif

// A key that holds Strings is decoded from each key of the document and compared
// with it, String by String. Keys of plain strings are fine.
[[maybe_unused]] bool ContainerKeyControl(const YAML::Node& loaded) {
  return loaded[std::vector<std::string>{"a"}].IsDefined() && loaded[std::pair<int, std::string>{1, "a"}].IsDefined();
}

#if defined(CASE_yaml_key_sequence)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] bool Case(const YAML::Node& loaded, const hushval::String& s) {
  return loaded[std::vector<hushval::String>{s}].IsDefined();
}
#endif

#if defined(CASE_yaml_key_nested_remove)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] bool Case(YAML::Node& node, const DbPassword& p) {
  return node.remove(std::pair<int, std::map<std::string, DbPassword>>{1, {{"db", p}}});
}
#endif

// A map keyed by Strings: every key would be the mask. Decoding one keeps the document's keys.
[[maybe_unused]] std::map<hushval::String, int, ByText> MapControl(const YAML::Node& loaded) {
  return loaded.as<std::map<hushval::String, int, ByText>>();
}

#if defined(CASE_yaml_map_key)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] YAML::Node Case(const std::map<hushval::String, int, ByText>& m) { return YAML::Node(m); }
#endif

#if defined(CASE_yaml_map_key_derived)  // error: a hushval::String cannot be a YAML key
[[maybe_unused]] void Case(YAML::Node& node, const std::map<DbPassword, int, ByText>& m) { node["ids"] = m; }
#endif

struct NoHash {
  std::size_t operator()(const hushval::String&) const { return 0; }
};

// A String is a value of a JSON object, or an element of an array, never a key:
// nlohmann would make the key from the held text. Decoding into such a map is fine.
[[maybe_unused]] nlohmann::json JsonControl(const hushval::String& s) {
  nlohmann::json j = std::map<std::string, hushval::String>{{"password", s}};
  j["pairs"] = std::vector<std::pair<hushval::String, int>>{{s, 1}};
  (void)j.get<std::map<hushval::String, nlohmann::json, ByText>>();
  return j;
}

#if defined(CASE_json_key)  // error: a hushval::String cannot be a JSON object key
[[maybe_unused]] nlohmann::json Case(const std::map<hushval::String, int, ByText>& m) { return m; }
#endif

#if defined(CASE_json_key_derived_unordered)  // error: a hushval::String cannot be a JSON object key
[[maybe_unused]] void Case(nlohmann::json& j, const std::unordered_map<DbPassword, int, NoHash>& m) { j["m"] = m; }
#endif

// A map whose template takes a value, such as its capacity, as well as types.
template <class K, class V, std::size_t Capacity, class Compare = std::less<K>>
struct BoundedMap : std::map<K, V, Compare> {};

[[maybe_unused]] nlohmann::json BoundedMapControl(const hushval::String& s) {
  BoundedMap<std::string, hushval::String, 4> m;
  m.emplace("password", s);
  return m;
}

#if defined(CASE_json_key_value_template)  // error: a hushval::String cannot be a JSON object key
[[maybe_unused]] nlohmann::json Case(const BoundedMap<hushval::String, int, 4, ByText>& m) { return m; }
#endif

#if defined(CASE_json_key_ordered)  // error: a hushval::String cannot be a JSON object key
[[maybe_unused]] nlohmann::ordered_json Case(const nlohmann::ordered_map<hushval::String, int>& m) {
  return nlohmann::ordered_json(m);
}
#endif

}  // namespace

// A program sees the public headers alone, not what the unit keeps to itself.
#if defined(CASE_internal_header)  // error once: hushval/internal/secret_arena\.h'?:? (No such file|file not found)
#include "hushval/internal/secret_arena.h"
#endif
