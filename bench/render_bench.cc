// What masking costs: each rendering of a String next to the same rendering of
// what it stands for, with the same output.
//
// Benchmarks come in pairs named <case>/subject and <case>/baseline; bench/run.sh
// prints subject / baseline for each case. The goal is a ratio of at most 1.05.
// A <case>/floor is the least any implementation could cost, for comparison.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "hushval/opaque.h"
#include "hushval/opaque_fmt.h"
#include "json/json.h"
#include "record/record.h"
#include "verb/verb.h"

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kMask = "[REDACTED]";
const hushval::String kSecret("veryveryveryveryveryveryveryveryveryverylong");

// {fmt}: the String's formatter against a string_view of the mask.
void FmtString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", kSecret));
}
void FmtMaskView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", "[REDACTED]"sv));
}

// The least {fmt} 9 spends on a type with a formatter of its own: one that writes
// a constant. A String, which {fmt} 9 takes for a string, does not pay for it.
struct Constant {};

}  // namespace

template <>
struct fmt::formatter<Constant> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(Constant, FormatContext& ctx) const {
    return fmt::formatter<fmt::string_view>().format("[REDACTED]", ctx);
  }
};

namespace {

void FmtConstant(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", Constant{}));
}

// The verb formatter against {fmt}, for the same plain string.
template <std::size_t kLength>
void VerbPlain(benchmark::State& state) {
  const std::string text(kLength, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(verb::Sprintf("%s", text));
}
template <std::size_t kLength>
void FmtPlain(benchmark::State& state) {
  const std::string text(kLength, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", text));
}

// MarshalText against building the ten bytes it returns.
void MarshalText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kSecret.MarshalText());
}
void TenByteVector(benchmark::State& state) {
  for (auto _ : state) {
    std::string_view mask = kMask;
    benchmark::DoNotOptimize(mask);
    benchmark::DoNotOptimize(std::vector<std::uint8_t>(mask.begin(), mask.end()));
  }
}

// The encoding test's record, and the same record with a plain string in place of
// the String: holding the mask, so that both encode to the same text.
struct TestStruct {
  hushval::String Opaque;
  std::string Plain;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&TestStruct::Opaque, "Opaque", {.json = "opaque"}),
                      record::Field(&TestStruct::Plain, "Plain", {.json = "plain"})};
  }
};

struct PlainStruct {
  std::string Opaque;
  std::string Plain;

  static constexpr auto Fields() {
    return std::tuple{record::Field(&PlainStruct::Opaque, "Opaque", {.json = "opaque"}),
                      record::Field(&PlainStruct::Plain, "Plain", {.json = "plain"})};
  }
};

template <class Record>
void JsonMarshal(benchmark::State& state, const Record& record) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(record));
}

const TestStruct kTestStruct{hushval::String("opaque"), "plain"};
const PlainStruct kPlainStruct{std::string(kMask), "plain"};

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("fmt {} of a String/subject", FmtString);
  benchmark::RegisterBenchmark("fmt {} of a String/baseline", FmtMaskView);
  benchmark::RegisterBenchmark("fmt {} of a String/floor", FmtConstant);
  benchmark::RegisterBenchmark("verb %s of 6 bytes/subject", VerbPlain<6>);
  benchmark::RegisterBenchmark("verb %s of 6 bytes/baseline", FmtPlain<6>);
  benchmark::RegisterBenchmark("verb %s of 44 bytes/subject", VerbPlain<44>);
  benchmark::RegisterBenchmark("verb %s of 44 bytes/baseline", FmtPlain<44>);
  benchmark::RegisterBenchmark("MarshalText/subject", MarshalText);
  benchmark::RegisterBenchmark("MarshalText/baseline", TenByteVector);
  benchmark::RegisterBenchmark("json::Marshal of TestStruct/subject", JsonMarshal<TestStruct>, kTestStruct);
  benchmark::RegisterBenchmark("json::Marshal of TestStruct/baseline", JsonMarshal<PlainStruct>, kPlainStruct);
  return true;
}();

}  // namespace
