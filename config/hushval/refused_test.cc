// What a program cannot write with a String. Each case below must fail to compile
// with the error it names (cmake/CompileFailures.cmake); the rest compiles, and
// shows that the cases fail for their own reason.
#include <yaml-cpp/yaml.h>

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

}  // namespace
