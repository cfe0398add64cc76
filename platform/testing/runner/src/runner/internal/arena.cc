/*
 * Hands out memory by advancing free_ through the newest block; blocks chain backwards through
 * their headers, and the destructor walks that chain, running no destructors of stored objects.
 */
#include "runner/internal/arena.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace runner::internal {
namespace {

// How far past `at` the next address aligned to `align` lies.
std::size_t Padding(const char* at, std::size_t align) {
  // The outer remainder turns a full `align` into 0: with align 8, address 16 gives 0, 19 gives 5.
  return (align - reinterpret_cast<std::uintptr_t>(at) % align) % align;
}

}  // namespace

Arena::~Arena() {
  while (last_ != nullptr) {
    Block* const previous = last_->previous;
    ::operator delete(last_);
    last_ = previous;
  }
}

void* Arena::Allocate(std::size_t size, std::size_t align) {
  std::size_t padding = Padding(free_, align);
  if (free_ == nullptr || padding + size > static_cast<std::size_t>(end_ - free_)) {
    // The old block's unused tail is abandoned until destruction.
    AddBlock(size + align);  // room for the padding too
    padding = Padding(free_, align);
  }
  char* const at = free_ + padding;
  free_ = at + size;
  return at;
}

void Arena::AddBlock(std::size_t at_least) {
  // Keeps the size sums below from wrapping.
  if (at_least > SIZE_MAX / 2) throw std::bad_alloc();
  const std::size_t bytes = std::max(next_size_, sizeof(Block) + at_least);
  auto* block = static_cast<Block*>(::operator new(bytes));
  block->previous = last_;
  last_ = block;
  free_ = reinterpret_cast<char*>(block + 1);
  end_ = reinterpret_cast<char*>(block) + bytes;
  next_size_ = bytes + bytes / 2;
}

}  // namespace runner::internal
