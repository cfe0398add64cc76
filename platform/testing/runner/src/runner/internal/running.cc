#include "runner/internal/running.h"

#include <atomic>

namespace runner::internal {
namespace {

std::atomic<const RunningTest*> slots[kSlots];

// Read from crash handlers: the runner is linked into the program, so this is
// static TLS, which needs no allocation or lock on first use.
thread_local const RunningTest* current_test = nullptr;

}  // namespace

ScopedRunning::ScopedRunning(const RunningTest& test) : slot_(-1), outer_(current_test) {
  for (int slot = 0; slot < kSlots; ++slot) {
    const RunningTest* empty = nullptr;
    if (slots[slot].compare_exchange_strong(empty, &test, std::memory_order_release, std::memory_order_relaxed)) {
      slot_ = slot;
      break;
    }
  }
  current_test = &test;
}

ScopedRunning::~ScopedRunning() {
  current_test = outer_;
  if (slot_ >= 0) slots[slot_].store(nullptr, std::memory_order_release);
}

const RunningTest* RunningSlot(int slot) { return slots[slot].load(std::memory_order_acquire); }

const RunningTest* CurrentTest() { return current_test; }

}  // namespace runner::internal
