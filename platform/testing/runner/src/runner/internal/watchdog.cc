#include "runner/internal/watchdog.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runner/internal/exit_calls.h"
#include "runner/internal/sanitizers.h"

namespace runner::internal {
namespace {

// How long the report may take before the last resort cuts it: only a report that
// hangs should be cut. Symbolizing every thread's stack takes 0.2 s on an idle
// machine and several seconds on two cores shared with a test suite.
constexpr int kLastResortSeconds = 30;
// How long after the deadline the kill timer ends a run whose report never began
// (the signal ignored, replaced or blocked): time enough for a loaded machine to
// schedule the handler. Pushed out once the report begins, so that the last resort
// above comes first.
constexpr int kKillSeconds = 5;

[[noreturn]] void LastResort() {
  static constexpr char kLine[] = "panic: the timeout's report did not finish\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  EndProcess(2);
}

base::Error Failed(const char* call) {
  return base::Error::New(std::string("cannot arm the timeout: ") + call + ": " + std::strerror(errno));
}

timespec ToTimespec(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec out{};
  out.tv_sec = static_cast<time_t>(whole.count());
  out.tv_nsec = static_cast<long>((duration - whole).count());
  return out;
}

}  // namespace

struct Watchdog::Expiry {
  static void OnSignal(int, siginfo_t* info, void*) {
    if (info == nullptr || info->si_code != SI_TIMER) return;  // sent by someone else: not ours to act on
    auto* dog = static_cast<Watchdog*>(info->si_value.sival_ptr);
    if (dog == nullptr) return;
    if (dog->firing_.exchange(true)) LastResort();
    itimerspec last_resort{};
    last_resort.it_value.tv_sec = kLastResortSeconds;
    ::timer_settime(dog->timer_, 0, &last_resort, nullptr);
    itimerspec kill{};
    kill.it_value.tv_sec = kLastResortSeconds + kKillSeconds;  // should writing the last line block
    ::timer_settime(dog->kill_timer_, 0, &kill, nullptr);
    // Inline rather than in a function of its own: a function entered on one
    // ThreadSanitizer fiber must return on the same one.
    [[maybe_unused]] const sanitizers::FiberNote interrupted = sanitizers::CurrentFiber();
    [[maybe_unused]] const sanitizers::FiberNote report = sanitizers::NewFiber();
    sanitizers::SwitchFiber(report);
    dog->on_timeout_();
    sanitizers::SwitchFiber(interrupted);
    sanitizers::DestroyFiber(report);
    const itimerspec disarm{};
    ::timer_settime(dog->timer_, 0, &disarm, nullptr);
    ::timer_settime(dog->kill_timer_, 0, &disarm, nullptr);
  }

  // The signal, its handler installed on first use; 0 when every one is taken.
  static int Signal() {
    static const int signal = Install();
    return signal;
  }

  static int Install() {
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;  // someone's
      struct sigaction ours {};
      ours.sa_sigaction = OnSignal;
      // SA_NODEFER: the last-resort expiry must get through while the first
      // handler is stuck.
      ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
      sigemptyset(&ours.sa_mask);
      if (::sigaction(signal, &ours, nullptr) == 0) return signal;
    }
    return 0;
  }
};

base::Error Watchdog::Start(std::chrono::nanoseconds duration, std::function<void()> on_timeout) {
  if (duration <= std::chrono::nanoseconds::zero()) return {};
  const int signal = Expiry::Signal();
  if (signal == 0) return base::Error::New("cannot arm the timeout: every real-time signal has a handler");
  on_timeout_ = std::move(on_timeout);

  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signal;
  event.sigev_value.sival_ptr = this;
  event._sigev_un._tid =  // sigev_notify_thread_id, which glibc 2.36 does not name yet
      static_cast<pid_t>(::syscall(SYS_gettid));
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return Failed("timer_create");
  // SIGKILL cannot be caught, ignored or blocked: it ends the process whatever
  // the tests did to the signal above.
  sigevent kill_event{};
  kill_event.sigev_notify = SIGEV_SIGNAL;
  kill_event.sigev_signo = SIGKILL;
  if (::timer_create(CLOCK_MONOTONIC, &kill_event, &kill_timer_) != 0) {
    base::Error err = Failed("timer_create");
    ::timer_delete(timer_);
    return err;
  }
  armed_ = true;
  itimerspec deadline{};
  deadline.it_value = ToTimespec(duration);
  itimerspec kill = deadline;
  kill.it_value.tv_sec += kKillSeconds;  // in seconds: the longest duration leaves room there
  // The kill timer first: the deadline may be so near that the report begins, and
  // pushes it out, before the next call returns.
  if (::timer_settime(kill_timer_, 0, &kill, nullptr) != 0 || ::timer_settime(timer_, 0, &deadline, nullptr) != 0) {
    base::Error err = Failed("timer_settime");
    Stop();
    return err;
  }
  return {};
}

void Watchdog::Stop() {
  if (!armed_) return;
  ::timer_delete(timer_);  // also drops an expiry that is still pending
  ::timer_delete(kill_timer_);
  armed_ = false;
}

}  // namespace runner::internal
