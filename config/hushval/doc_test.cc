// Usage examples: String inside configuration records that are encoded for display.
// They use only the public interface of hushval.
//
// The test program runs every `void ExampleXxx()` here and compares what it prints
// with the constant ExampleXxx_output beside it (extern, as the program's entry
// reads it).
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hushval/opaque.h"
#include "json/json.h"
#include "record/record.h"
#include "runner/runner.h"
#include "verb/verb.h"
#include "yaml/yaml.h"

namespace hushval_test {
namespace {

struct ExampleConfigString {
  hushval::String Censored;
  std::string Uncensored;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&ExampleConfigString::Censored, "Censored"),
                      record::Field(&ExampleConfigString::Uncensored, "Uncensored")};
  }
};

struct ExampleConfigSlice {
  std::vector<hushval::String> Censored;
  std::vector<std::string> Uncensored;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&ExampleConfigSlice::Censored, "Censored"),
                      record::Field(&ExampleConfigSlice::Uncensored, "Uncensored")};
  }
};

struct ExampleConfigMap {
  std::map<std::string, hushval::String> Censored;
  std::map<std::string, std::string> Uncensored;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&ExampleConfigMap::Censored, "Censored", {.config = "censored"}),
                      record::Field(&ExampleConfigMap::Uncensored, "Uncensored")};
  }
};

// Examples stop the program on an encoding error: their input is fixed, so one
// means the encoders are broken.
template <class T>
T OrPanic(base::Result<T> result) {
  if (result.err) runner::Panic(result.err.Message());
  return std::move(result.value);
}

}  // namespace

void Example_opaqueString() {
  const std::string_view rawBytes = "{\n\t\t\"censored\":   \"sensitive\",\n\t\t\"uncensored\": \"not sensitive\"\n\t}";

  ExampleConfigString cfg;
  if (const base::Error err = json::Unmarshal(rawBytes, cfg)) runner::Panic(err.Message());

  const std::string encoded = OrPanic(yaml::Marshal(cfg));
  std::cout << verb::Sprintf("encoded cfg (YAML) is:\n%s\n\n", encoded);
}

extern const std::string_view Example_opaqueString_output =
    "encoded cfg (YAML) is:\n"
    "censored: '[REDACTED]'\n"
    "uncensored: not sensitive\n";

void Example_opaqueSlice() {
  const ExampleConfigSlice cfg{
      .Censored = {hushval::String("data"), hushval::String("is"), hushval::String("sensitive")},
      .Uncensored = {"data", "is", "not", "sensitive"},
  };

  const std::string encoded = OrPanic(json::MarshalIndent(cfg, "", "  "));
  std::cout << verb::Sprintf("encoded cfg (JSON) is\n%s\n\n", encoded);
}

extern const std::string_view Example_opaqueSlice_output =
    "encoded cfg (JSON) is\n"
    "{\n"
    "  \"Censored\": [\n"
    "    \"[REDACTED]\",\n"
    "    \"[REDACTED]\",\n"
    "    \"[REDACTED]\"\n"
    "  ],\n"
    "  \"Uncensored\": [\n"
    "    \"data\",\n"
    "    \"is\",\n"
    "    \"not\",\n"
    "    \"sensitive\"\n"
    "  ]\n"
    "}\n";

void Example_opaqueMap() {
  const ExampleConfigMap cfg{
      .Censored = {{"token", hushval::String("classifiedword")}},
      .Uncensored = {{"key", "cloud.zone"}, {"value", "zone-1"}},
  };

  const std::string encoded = OrPanic(yaml::Marshal(cfg));
  std::cout << verb::Sprintf("encoded cfg (YAML) is:\n%s\n\n", encoded);
}

extern const std::string_view Example_opaqueMap_output =
    "encoded cfg (YAML) is:\n"
    "censored:\n"
    "    token: '[REDACTED]'\n"
    "uncensored:\n"
    "    key: cloud.zone\n"
    "    value: zone-1\n";

}  // namespace hushval_test
