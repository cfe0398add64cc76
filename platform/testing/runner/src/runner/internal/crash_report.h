// runner/internal/crash_report.h: a report, not a silent death, when a test
// crashes the process.
//
//   CrashReport report;    // for the whole run: handles SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
//                          // and the signals that end a process (SIGTERM, SIGINT, ...)
//   AltSignalStack stack;  // on each thread that runs tests, so that a stack overflow is reported too
//
// On a crash signal the handler has the runner write the running tests' blocks on
// standard output, then writes to standard error, with async-signal-safe calls
// only (the name comes from running.h):
//
//   panic: signal SIGSEGV (segmentation fault) at address 0x0 in TestCrash/null
//   stack of the crashing thread:
//       (anonymous namespace)::Deref(int*)
//           /src/crash_test.cc:12
//       ...
//
// ("in ..." names the test whose body runs on the crashing thread; a thread the test
// started has none; "during the leak check" stands there while leakcheck::Find
// runs.) A signal that ends a process without a crash (kEndingSignals: sent by
// kill, a terminal, the shell, a write to a pipe without a reader, an alarm) is
// reported the same way, with the stack of the thread that received it, where its
// action is the default when the CrashReport is made: one ignored or handled then
// is left as it is. SIGPIPE while standard output is a pipe without a reader ends
// the process with no report: writing there is what raised it. The frames, from the crashing one outwards, are
// symbolized by a child process made with _Fork, which may allocate and take locks on its copy of the memory where the
// crashing process may not; if it cannot be made, fails or takes more than 10 s, the frames follow as
// backtrace_symbols_fd writes them. Every signal stays blocked while the report is written, so that neither the timeout
// nor a second crash on that thread interrupts it. It then puts back the default action and raises the signal again, so
// that the process ends as that signal ends it: a crash never passes for success, whatever a sanitizer or earlier
// handler would have done. A second thread that crashes while the report is written waits for the first to end the
// process.
//
// The destructor puts back the actions found at construction. One CrashReport at a
// time. A child process that a test forked is not the run: it ends by its crash as
// it would without a report. AltSignalStack keeps a thread's own alternate stack when it has one (the
// sanitizers give threads theirs) and otherwise installs one for its lifetime.
//
// Internal to the runner.
#pragma once

#include <csignal>
#include <cstddef>

namespace runner::internal {

class CrashReport {
 public:
  // `write_running_tests` writes the running tests' report on standard output before
  // the crash's own, with async-signal-safe calls only; it may be null.
  explicit CrashReport(void (*write_running_tests)() = nullptr);
  ~CrashReport();
  CrashReport(const CrashReport&) = delete;
  CrashReport& operator=(const CrashReport&) = delete;

  static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  static constexpr int kEndingSignals[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGPIPE,
                                           SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ};

 private:
  struct sigaction previous_[sizeof kSignals / sizeof kSignals[0]];
  bool ending_handled_[sizeof kEndingSignals / sizeof kEndingSignals[0]] = {};
};

class AltSignalStack {
 public:
  AltSignalStack();
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;

 private:
  void* memory_ = nullptr;  // ours, when the thread had none
  std::size_t size_ = 0;
};

}  // namespace runner::internal
