/*
 * Runs a callback on a separate thread unless Stop comes before the deadline. Start fixes the
 * deadline and launches Watch, which sleeps on the condition variable; Stop sets stop_ under mu_,
 * notifies and joins.
 */
#include "runner/internal/watchdog.h"

#include <system_error>

namespace runner::internal {

base::Error Watchdog::Start(std::chrono::nanoseconds duration, std::function<void()> on_timeout) {
  if (duration <= std::chrono::nanoseconds::zero()) return {};
  on_timeout_ = std::move(on_timeout);
  // Saturate: a deadline past the clock's range would wrap into the past.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const Clock::duration room = Clock::time_point::max() - now;
  const Clock::time_point deadline =
      duration < room ? now + std::chrono::duration_cast<Clock::duration>(duration) : Clock::time_point::max();
  try {
    thread_ = std::thread(&Watchdog::Watch, this, deadline);
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("cannot start the timeout's thread: ") + e.what());
  }
  return {};
}

void Watchdog::Stop() {
  {
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::Watch(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    if (stopped_.wait_until(lock, deadline, [this] { return stop_; })) return;
  }
  // mu_ is released by now, so a Stop from another thread can still set stop_; it then blocks in
  // join until the callback returns.
  on_timeout_();
}

}  // namespace runner::internal
