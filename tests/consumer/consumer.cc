// Uses an installed hushval as another project would: loads a configuration record
// holding a secret from JSON and YAML, logs it, prints it, streams it and encodes it
// back. Exits 0 only if every rendering shows the mask and the explicit conversion
// gives the secret back.
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <hushval/opaque.h>
#include <hushval/opaque_fmt.h>
#include <hushval/opaque_yaml.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <yaml-cpp/yaml.h>

namespace {

struct Database {
  std::string user;
  hushval::String password;
};
// Generates the JSON conversions with the member names as keys, so renaming a member changes the
// format. Reading throws if a key is absent. It must stand in the namespace of Database for the
// library to find them.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Database, user, password)

constexpr std::string_view kSecret = "s3cr3t-pa55";
// Repeats the text of kSecret, as does the YAML in main; all three must change together.
constexpr std::string_view kConfig = R"({"user": "app", "password": "s3cr3t-pa55"})";

std::string Logged(const Database& db) {
  std::ostringstream out;
  spdlog::logger log("consumer", std::make_shared<spdlog::sinks::ostream_sink_st>(out));
  // Only the message, with no time or level, so that the line can be compared exactly.
  log.set_pattern("%v");
  log.info("connecting as {} with {}", db.user, db.password);
  log.flush();
  return out.str();
}

std::string Streamed(const hushval::String& s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

std::string Emitted(const Database& db) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "user" << YAML::Value << db.user << YAML::Key << "password" << YAML::Value
      << db.password << YAML::EndMap;
  // The emitter owns the buffer, so the text is copied into the returned string before the emitter
  // goes away.
  return out.c_str();
}

// Two digits for each byte, so 5 gives "05". Raw CBOR need not be UTF-8, and dumping it in a
// failure message could throw.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

}  // namespace

int main() {
  const Database db = nlohmann::json::parse(kConfig).get<Database>();
  const auto from_yaml = YAML::Load("password: s3cr3t-pa55")["password"].as<hushval::String>();

  struct Case {
    std::string_view what;
    std::string got;
    std::string want;
  };
  // The mask has ten characters, so a width of 12 puts two spaces before it. JSON objects keep
  // their keys sorted, which is why password comes before user there, while the YAML follows the
  // order of emission.
  const Case cases[] = {
      {"revealed after JSON", static_cast<std::string>(db.password), std::string(kSecret)},
      {"revealed after YAML", static_cast<std::string>(from_yaml), std::string(kSecret)},
      {"fmt", fmt::format("{}", db.password), "[REDACTED]"},
      {"fmt with format options", fmt::format("{:>12}|{:?}", db.password, db.password), R"(  [REDACTED]|"[REDACTED]")"},
      {"spdlog", Logged(db), "connecting as app with [REDACTED]\n"},
      {"ostream", Streamed(db.password), "[REDACTED]"},
      {"JSON", nlohmann::json(db).dump(), R"({"password":"[REDACTED]","user":"app"})"},
      {"CBOR", Hex(nlohmann::json::to_cbor(nlohmann::json(db))),
       Hex(nlohmann::json::to_cbor(nlohmann::json{{"password", "[REDACTED]"}, {"user", "app"}}))},
      {"YAML", Emitted(db), "user: app\npassword: \"[REDACTED]\""},
  };

  int failed = 0;
  for (const Case& c : cases) {
    // Goes on after a mismatch, so one run reports every wrong rendering. Dumping as JSON makes
    // newlines and quotes visible.
    if (c.got == c.want) continue;
    std::cerr << c.what << ": got " << nlohmann::json(c.got).dump() << ", want " << nlohmann::json(c.want).dump()
              << "\n";
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}
