// What the secret arena holds for N Strings of one length, in a process that held
// none before:
//
//   arena_memory LENGTH N
//
// prints one line of "key=value" fields: the length, N, the length rounded up to
// a 16-byte slot, and the arena's reserved, mapped, locked and carved bytes.
// bench/run.sh compares the mapped bytes with N slots plus the arena's fixed cost.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hushval/internal/secret_arena.h"
#include "hushval/opaque.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LENGTH N\n", argv[0]);
    return 2;
  }
  const std::size_t length = std::strtoull(argv[1], nullptr, 10);
  const std::size_t count = std::strtoull(argv[2], nullptr, 10);
  std::vector<hushval::String> held;
  held.reserve(count);
  const std::string text(length, 'k');
  for (std::size_t i = 0; i < count; ++i) held.emplace_back(text);
  const hushval::internal::ArenaUsage usage = hushval::internal::Usage();
  const std::size_t grain = hushval::internal::kSlotGrain;
  std::printf("length=%zu texts=%zu slot=%zu reserved=%zu mapped=%zu locked=%zu carved=%zu\n", length, count,
              (length + grain - 1) / grain * grain, usage.reserved_bytes, usage.mapped_bytes, usage.locked_bytes,
              usage.carved_bytes);
}
