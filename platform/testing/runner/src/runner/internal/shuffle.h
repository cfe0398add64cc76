// runner/internal/shuffle.h: the order of -test.shuffle.
//
//   for (std::size_t i : ShuffledOrder(tests.size(), seed)) Run(tests[i]);
//
// A permutation of 0..n-1 that depends only on n and the seed, on every platform
// and standard library alike (it uses its own generator), so that a printed seed
// repeats a run's order anywhere.
//
// Internal to the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace runner::internal {

std::vector<std::size_t> ShuffledOrder(std::size_t n, std::int64_t seed);

}  // namespace runner::internal
