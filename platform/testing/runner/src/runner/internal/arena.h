// runner/internal/arena.h: memory for records that all live as long as their owner.
//
//   Arena arena;
//   void* record = arena.Allocate(sizeof(Record) + name.size(), alignof(Record));
//   ...  // no single free: the arena frees every block when it is destroyed
//
// Cut from blocks that grow by half each time, the first of 1 KiB. The runner keeps
// its tests' records and names in arenas, one allocation per block rather than per
// record. std::pmr::monotonic_buffer_resource would do the same, but its first use
// in a process pages in and binds a dozen functions of the standard library for
// this small job, which every run of a test program pays.
//
// Not thread-safe. Internal to the runner.
#pragma once

#include <cstddef>

namespace runner::internal {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `size` bytes aligned to `align`, a power of two no larger than that of
  // std::max_align_t. Throws std::bad_alloc when no memory is left.
  void* Allocate(std::size_t size, std::size_t align);

 private:
  struct Block {
    Block* previous;
  };
  void AddBlock(std::size_t at_least);

  Block* last_ = nullptr;
  char* free_ = nullptr;  // the unused rest of the last block
  char* end_ = nullptr;
  std::size_t next_size_ = 1024;
};

}  // namespace runner::internal
