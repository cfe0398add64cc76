// A file that includes hushval/opaque.h but not the integration header of {fmt},
// spdlog or yaml-cpp cannot print or encode a String with them: each case below
// must fail to compile with the error it names (cmake/CompileFailures.cmake), and
// no fallback of those libraries may reach the held text.
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

#include "hushval/opaque.h"
#include "hushval/opaque_std_format.h"  // without <format>, it declares nothing

namespace {

struct DbPassword : hushval::String {
  using String::String;
};

static_assert(!fmt::is_formattable<hushval::String>::value);
static_assert(!fmt::is_formattable<DbPassword>::value);
static_assert(!fmt::is_formattable<std::vector<hushval::String>>::value);

#if defined(CASE_fmt)  // error: Cannot format an argument
[[maybe_unused]] std::string Case(const hushval::String& s) { return fmt::format("{}", s); }
#endif

#if defined(CASE_fmt_derived)  // error: Cannot format an argument
[[maybe_unused]] std::string Case(const DbPassword& p) { return fmt::format("{}", p); }
#endif

#if defined(CASE_spdlog)  // error: Cannot format an argument
[[maybe_unused]] void Case(const hushval::String& s) { spdlog::info("password={}", s); }
#endif

#if defined(CASE_yaml_node)  // error: convert<hushval::String>
[[maybe_unused]] YAML::Node Case(const hushval::String& s) { return YAML::Node(s); }
#endif

#if defined(CASE_yaml_decode)  // error: convert<hushval::String>
[[maybe_unused]] hushval::String Case(const YAML::Node& node) { return node.as<hushval::String>(); }
#endif

#if defined(CASE_yaml_emitter)  // error: operator<<|invalid operands
[[maybe_unused]] void Case(YAML::Emitter& out, const hushval::String& s) { out << s; }
#endif

}  // namespace
