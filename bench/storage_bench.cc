// What holding a text costs: constructing, copying and destroying a String next
// to a std::string of the same length. The goal is a ratio of at most 2.
//
// Benchmarks come in pairs named <case>/subject and <case>/baseline, as in
// render_bench.cc; bench/run.sh prints subject / baseline for each case. The
// lengths cover a text inside std::string's own buffer (8, 15), on its heap (44
// to 1000), the largest arena slot and a text with a mapping of its own.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "hushval/internal/secret_arena.h"
#include "hushval/opaque.h"

namespace {

std::string Text(std::size_t length) { return std::string(length, 'k'); }

// Built from a std::string the caller keeps, as a decoder does.
template <class T>
void ConstructAndDestroy(benchmark::State& state, std::size_t length) {
  const std::string source = Text(length);
  for (auto _ : state) {
    T held(source);
    benchmark::DoNotOptimize(held);
  }
}

template <class T>
void CopyAndDestroy(benchmark::State& state, std::size_t length) {
  const T original(Text(length));
  for (auto _ : state) {
    T copy(original);
    benchmark::DoNotOptimize(copy);
  }
}

[[maybe_unused]] const bool registered = [] {
  for (std::size_t length : {std::size_t{8}, std::size_t{15}, std::size_t{44}, std::size_t{200}, std::size_t{1000},
                             hushval::internal::kLargestSlot, hushval::internal::kLargestSlot + 1}) {
    const std::string n = std::to_string(length);
    benchmark::RegisterBenchmark(("construct+destroy " + n + " B/subject").c_str(),
                                 ConstructAndDestroy<hushval::String>, length);
    benchmark::RegisterBenchmark(("construct+destroy " + n + " B/baseline").c_str(), ConstructAndDestroy<std::string>,
                                 length);
    benchmark::RegisterBenchmark(("copy+destroy " + n + " B/subject").c_str(), CopyAndDestroy<hushval::String>, length);
    benchmark::RegisterBenchmark(("copy+destroy " + n + " B/baseline").c_str(), CopyAndDestroy<std::string>, length);
  }
  return true;
}();

}  // namespace
