// record/test_fixtures.h: record types and a masking stand-in shared by the
// encoders' tests. Test code only.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/unwinding.h"
#include "record/record.h"

namespace record_fixtures {

inline constexpr std::string_view kMask = "[REDACTED]";

// Stands in for a masking string type: it keeps its text, every rendering is the
// mask, and it converts explicitly to std::string (the route an encoder must not take).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  explicit operator std::string() const { return text_; }

  std::pair<std::vector<std::uint8_t>, std::error_code> MarshalText() const {
    return {std::vector<std::uint8_t>(kMask.begin(), kMask.end()), std::error_code()};
  }

 private:
  std::string text_;
};

struct HookFailsWithErrorCode {
  std::pair<std::vector<std::uint8_t>, std::error_code> MarshalText() const {
    return {{}, std::make_error_code(std::errc::permission_denied)};
  }
};

struct HookFailsWithError {
  base::Result<std::vector<std::uint8_t>> MarshalText() const { return {{}, base::Error::New("vault sealed")}; }
};

// A hook that runs `action` first, which throws or ends its thread: for what the
// encoders do with exceptions out of a hook.
struct HookRuns {
  void (*action)();
  base::Result<std::vector<std::uint8_t>> MarshalText() const {
    action();
    return {{'o', 'k'}, {}};
  }
};

// What a test runner throws to stop a test.
struct StopTheTest : base::Unwinding {};

// The ways out of a hook, and whether an encoder must let them pass.
struct HookExit {
  std::string_view name;
  void (*action)();
  bool passes;
};

inline constexpr HookExit kHookExits[] = {
    {"an unwinding", [] { throw StopTheTest(); }, true},
    {"a std::exception", [] { throw std::runtime_error("hook broke"); }, false},
    {"an int", [] { throw 7; }, false},
};

// The records of the usage examples, with the stand-in in place of the masking type.
struct ConfigString {
  Secret Censored;
  std::string Uncensored;
  static constexpr auto Fields() {
    return std::tuple{record::Field(&ConfigString::Censored, "Censored"),
                      record::Field(&ConfigString::Uncensored, "Uncensored")};
  }
};

struct ConfigSlice {
  std::vector<Secret> Censored;
  std::vector<std::string> Uncensored;
  static constexpr auto Fields() {
    return std::tuple{record::Field(&ConfigSlice::Censored, "Censored"),
                      record::Field(&ConfigSlice::Uncensored, "Uncensored")};
  }
};

struct ConfigMap {
  std::map<std::string, Secret> Censored;
  std::map<std::string, std::string> Uncensored;
  static constexpr auto Fields() {
    return std::tuple{record::Field(&ConfigMap::Censored, "Censored", {.config = "censored"}),
                      record::Field(&ConfigMap::Uncensored, "Uncensored")};
  }
};

}  // namespace record_fixtures
