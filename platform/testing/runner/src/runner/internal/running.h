// runner/internal/running.h: which tests are running right now, readable from a
// signal handler.
//
//   RunningTest entry{"TestFmt/opaque", Clock::now()};
//   {
//     ScopedRunning running(entry);  // listed, and this thread's current test, until the scope ends
//     RunTheBody();
//   }
//   ForEachRunning([](const RunningTest& test) { Print(test.name); });
//   if (const RunningTest* test = CurrentTest()) ...  // the test this thread runs
//
// The list is a fixed table of atomic slots: adding and removing take no lock and
// allocate nothing, so that a crash handler or the timeout can read it while tests
// start and end on other threads. A reader sees every entry added before it began
// and not yet removed; entries come in no particular order. When more tests run at
// once than there are slots (kSlots), the extra ones are not listed. An entry must
// stay valid until it has been removed.
//
// Internal to the runner.
#pragma once

#include <chrono>
#include <string_view>

namespace runner::internal {

struct RunningTest {
  std::string_view name;  // the full name
  std::chrono::steady_clock::time_point start;
};

inline constexpr int kSlots = 64;

class ScopedRunning {
 public:
  explicit ScopedRunning(const RunningTest& test);
  ~ScopedRunning();
  ScopedRunning(const ScopedRunning&) = delete;
  ScopedRunning& operator=(const ScopedRunning&) = delete;

 private:
  int slot_;                  // -1 when the table was full
  const RunningTest* outer_;  // this thread's current test before this one
};

// Calls `visit` for each running test. Async-signal-safe when `visit` is.
template <class Visit>
void ForEachRunning(Visit visit);

// The test whose body runs on the calling thread; null on threads that run none.
// Async-signal-safe.
const RunningTest* CurrentTest();

// ---- Implementation ----

const RunningTest* RunningSlot(int slot);

template <class Visit>
void ForEachRunning(Visit visit) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (const RunningTest* test = RunningSlot(slot)) visit(*test);
  }
}

}  // namespace runner::internal
