// runner/internal/watchdog.h: ends a run that takes too long.
//
//   Watchdog watchdog;
//   if (base::Error err = watchdog.Start(std::chrono::minutes(10), [] { ReportAndExit(); })) ...
//   RunEverything();
//   watchdog.Stop();  // the destructor does the same
//
// Start begins a thread that sleeps until the deadline (steady clock) and then
// calls `on_timeout` on that thread; `on_timeout` is expected to end the process,
// and if it returns the watchdog simply ends. Stop cancels the deadline and joins
// the thread, so that no watchdog thread is left once it returns: the leak check
// that follows a run never sees one. A zero or negative duration starts nothing.
//
// Internal to the runner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace runner::internal {

class Watchdog {
 public:
  Watchdog() = default;
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Fails only when no thread can be started. Call once.
  base::Error Start(std::chrono::nanoseconds duration, std::function<void()> on_timeout);

  // Safe to call more than once; not from within on_timeout.
  void Stop();

 private:
  void Watch(std::chrono::steady_clock::time_point deadline);

  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::function<void()> on_timeout_;
  std::thread thread_;
};

}  // namespace runner::internal
