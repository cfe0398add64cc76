// runner/internal/watchdog.h: ends a run that takes too long.
//
//   Watchdog watchdog;
//   if (base::Error err = watchdog.Start(std::chrono::minutes(10), [] { ReportAndExit(); })) ...
//   RunEverything();
//   watchdog.Stop();  // the destructor does the same
//
// Start arms a kernel timer (steady clock) that, at the deadline, sends a real-time
// signal to the thread that called Start; its handler calls `on_timeout` there, on
// top of whatever that thread was doing. No thread is started: a run that ends in
// time costs a few system calls. `on_timeout` is expected to end the process; if it
// returns, the watchdog is disarmed.
//
// Because `on_timeout` interrupts the thread, it must not wait for anything that
// thread may hold (a lock of the runner, of stdio, of the allocator). Should it
// hang all the same, a second expiry 30 seconds later writes one line to standard
// error and ends the process with status 2. Under ThreadSanitizer the handler
// first moves to a fiber of its own, so that the report it writes is not taken for
// a signal handler's unsafe calls.
//
// A timeout always ends the run: a second kernel timer sends SIGKILL to the
// process five seconds after the deadline, for when the handler never runs (code
// on that thread ignored or replaced the signal, or blocked it, and hangs). The
// handler pushes it out to 35 seconds from its start, behind the last resort,
// so that it only ends a run whose last line could not be written either. SIGKILL
// leaves no report: the process dies by that signal (status 137 from a shell).
// It costs no thread, and three system calls per watchdog (create, arm, delete).
//
// The signal is the lowest real-time signal that had no handler when the first
// watchdog started; its handler is installed once and stays. A zero or negative
// duration arms nothing. Start and Stop belong on the same thread. Several
// watchdogs may be armed at once, each on its own thread.
//
// Internal to the runner.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "base/error.h"

namespace runner::internal {

class Watchdog {
 public:
  Watchdog() = default;
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Fails when no signal or timer is to be had. Call once.
  base::Error Start(std::chrono::nanoseconds duration, std::function<void()> on_timeout);

  // Disarms; safe to call more than once; not from within on_timeout.
  void Stop();

  struct Expiry;  // what the signal handler does

 private:
  std::function<void()> on_timeout_;
  timer_t timer_{};       // the deadline, then the last resort
  timer_t kill_timer_{};  // SIGKILL, for a run whose handler never ran
  bool armed_ = false;
  std::atomic<bool> firing_{false};  // the deadline has passed: the next expiry is the last resort
};

}  // namespace runner::internal
