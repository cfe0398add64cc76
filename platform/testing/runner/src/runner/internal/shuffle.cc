#include "runner/internal/shuffle.h"

#include <numeric>
#include <utility>

namespace runner::internal {
namespace {

// SplitMix64: small, fast, and fully specified by its few lines.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}

  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound), bound > 0: rejects the values that would favour small results.
  std::uint64_t Below(std::uint64_t bound) {
    const std::uint64_t limit = -bound % bound;  // 2^64 mod bound
    for (;;) {
      const std::uint64_t value = Next();
      if (value >= limit) return value % bound;
    }
  }

 private:
  std::uint64_t state_;
};

}  // namespace

std::vector<std::size_t> ShuffledOrder(std::size_t n, std::int64_t seed) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  Random random(static_cast<std::uint64_t>(seed));
  for (std::size_t i = n; i > 1; --i) std::swap(order[i - 1], order[random.Below(i)]);
  return order;
}

}  // namespace runner::internal
