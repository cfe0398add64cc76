// Speed of verb::Sprintf next to {fmt} for the same output. Build it optimised:
//
//   cmake --preset ci && cmake --build --preset ci --target verb_bench
//   build/ci/bench/verb_bench
//
// The pairs to compare are BM_Verb... and BM_Fmt... with the same argument: the
// goal for "%s" is a ratio of at most 1.05.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "verb/verb.h"

namespace {

std::string Text(const benchmark::State& state) { return std::string(static_cast<std::size_t>(state.range(0)), 'x'); }

// The lengths of the unit's example texts ("s", "opaque", the 44-character one),
// a log line, and a large value.
void TextLengths(benchmark::internal::Benchmark* b) {
  for (int length : {1, 6, 44, 120, 4096}) b->Arg(length);
}

void BM_VerbString(benchmark::State& state) {
  const std::string text = Text(state);
  for (auto _ : state) benchmark::DoNotOptimize(verb::Sprintf("%s", text));
}
BENCHMARK(BM_VerbString)->Apply(TextLengths);

void BM_FmtString(benchmark::State& state) {
  const std::string text = Text(state);
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", text));
}
BENCHMARK(BM_FmtString)->Apply(TextLengths);

void BM_VerbFailLine(benchmark::State& state) {
  const std::string name = "TestStringFmt/string(opaque)/%q";
  for (auto _ : state) benchmark::DoNotOptimize(verb::Sprintf("--- FAIL: %s (%.2fs)", name, 0.25));
}
BENCHMARK(BM_VerbFailLine);

void BM_FmtFailLine(benchmark::State& state) {
  const std::string name = "TestStringFmt/string(opaque)/%q";
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("--- FAIL: {} ({:.2f}s)", name, 0.25));
}
BENCHMARK(BM_FmtFailLine);

void BM_VerbQuote(benchmark::State& state) {
  const std::string text = Text(state);
  for (auto _ : state) benchmark::DoNotOptimize(verb::Sprintf("%q", text));
}
BENCHMARK(BM_VerbQuote)->Arg(44)->Arg(4096);

void BM_FmtQuote(benchmark::State& state) {
  const std::string text = Text(state);
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{:?}", text));
}
BENCHMARK(BM_FmtQuote)->Arg(44)->Arg(4096);

void BM_VerbInteger(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(verb::Sprintf("%d", 123456789));
}
BENCHMARK(BM_VerbInteger);

void BM_FmtInteger(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fmt::format("{}", 123456789));
}
BENCHMARK(BM_FmtInteger);

void BM_VerbHex(benchmark::State& state) {
  const std::string text = Text(state);
  for (auto _ : state) benchmark::DoNotOptimize(verb::Sprintf("%x", text));
}
BENCHMARK(BM_VerbHex)->Arg(44);

}  // namespace
