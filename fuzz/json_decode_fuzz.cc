// The JSON decoder takes any bytes: it fills the record or returns an error, and
// never crashes, hangs or trips a sanitizer.
//
// Beyond surviving, a decode must keep the decoder's promises:
//   - on an error the record is left exactly as it was, and the message quotes no
//     input (it is printable ASCII: type names, paths and positions);
//   - on success the record encodes again, every String in it as the mask, and the
//     encoding decodes back to the same plain fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hushval/opaque.h"
#include "json/json.h"
#include "record/record.h"
#include "verb/verb.h"

namespace {

using hushval::String;

struct Account {
  String Password;
  std::string User;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&Account::Password, "Password", {.json = "password"}),
                      record::Field(&Account::User, "User")};
  }
  friend bool operator==(const Account&, const Account&) = default;
};

struct Config {
  String Token;
  std::string Name;
  std::vector<String> Keys;
  std::vector<std::string> Zones;
  std::map<std::string, String> Secrets;
  std::map<std::string, std::string> Labels;
  std::optional<String> Backup;
  std::vector<Account> Accounts;
  int Retries = 0;
  bool Enabled = false;
  double Ratio = 0;
  nlohmann::json Extra;

  static constexpr auto Fields() {
    return std::tuple{
        record::Field(&Config::Token, "Token", {.json = "token"}),
        record::Field(&Config::Name, "Name"),
        record::Field(&Config::Keys, "Keys"),
        record::Field(&Config::Zones, "Zones"),
        record::Field(&Config::Secrets, "Secrets", {.json = "secrets"}),
        record::Field(&Config::Labels, "Labels"),
        record::Field(&Config::Backup, "Backup"),
        record::Field(&Config::Accounts, "Accounts"),
        record::Field(&Config::Retries, "Retries"),
        record::Field(&Config::Enabled, "Enabled"),
        record::Field(&Config::Ratio, "Ratio"),
        record::Field(&Config::Extra, "Extra"),
    };
  }
  friend bool operator==(const Config&, const Config&) = default;
};

// A record that is not the zero value, so that "left as it was" means something.
Config Sentinel() {
  Config c;
  c.Token = String("sentinel-token");
  c.Name = "sentinel";
  c.Keys = {String("k1")};
  c.Zones = {"z1", "z2"};
  c.Secrets = {{"s", String("v")}};
  c.Labels = {{"l", "v"}};
  c.Accounts = {{String("pw"), "user"}};
  c.Retries = 7;
  c.Enabled = true;
  c.Ratio = 0.5;
  c.Extra = {{"x", 1}};
  return c;
}

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s\n  %s\n", static_cast<int>(what.size()), what.data(), verb::Quote(detail).c_str());
  std::abort();
}

bool PrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Calls `fn` on every String of `c` (a Config or a const one).
template <class C, class Fn>
void ForEachString(C& c, Fn fn) {
  fn(c.Token);
  for (auto& k : c.Keys) fn(k);
  for (auto& entry : c.Secrets) fn(entry.second);
  if (c.Backup) fn(*c.Backup);
  for (auto& a : c.Accounts) fn(a.Password);
}

void CheckRoundTrip(const Config& decoded) {
  const auto [encoded, err] = json::Marshal(decoded);
  if (err) Fail("a decoded record does not encode", err.Message());

  Config back;
  if (const base::Error e = json::Unmarshal(encoded, back)) Fail("the encoding does not decode", e.Message());

  // Every String comes back as the mask, which is all that was encoded of it;
  // everything else comes back as it was.
  const String mask("[REDACTED]");
  Config expected = decoded;
  ForEachString(expected, [&](String& s) { s = mask; });
  if (!(back == expected)) Fail("the record did not come back as encoded", encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Config before = Sentinel();
  Config cfg = before;
  if (const base::Error err = json::Unmarshal(text, cfg)) {
    if (!(cfg == before)) Fail("a failed decode changed the record", text);
    if (!PrintableAscii(err.Message())) Fail("the error message quotes the input", err.Message());
    return 0;
  }
  CheckRoundTrip(cfg);
  return 0;
}
