#include "runner/internal/crash_report.h"

#include <execinfo.h>
#include <unwind.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "leakcheck/leakcheck.h"
#include "runner/internal/running.h"

namespace runner::internal {
namespace {

// Everything below runs inside a signal handler: write(2), no allocation, no locks.

void Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;  // nothing sensible is left to do about a failed write here
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteHex(std::uintptr_t value) {
  char digits[2 + 2 * sizeof value];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits[--start] = 'x';
  digits[--start] = '0';
  Write({digits + start, sizeof digits - start});
}

struct SignalText {
  int signal;
  std::string_view name;
  std::string_view description;
};

constexpr SignalText kSignalTexts[] = {
    {SIGSEGV, "SIGSEGV", "segmentation fault"}, {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic exception"}, {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
};

// The crashing thread's return addresses. The unwinder is libgcc's, linked in, and
// needs no setup: glibc's backtrace() would load it with dlopen on first use, which
// a handler must not do, and warming it up costs every run tens of microseconds.
struct FrameList {
  void* pcs[128];
  int depth = 0;
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* arg) {
  auto& frames = *static_cast<FrameList*>(arg);
  const _Unwind_Ptr pc = _Unwind_GetIP(context);
  if (pc == 0 || frames.depth == static_cast<int>(std::size(frames.pcs))) return _URC_END_OF_STACK;
  frames.pcs[frames.depth++] = reinterpret_cast<void*>(pc);
  return _URC_NO_REASON;
}

// The kernel id of the thread writing the report; 0 while nobody is.
std::atomic<long> reporter{0};

[[noreturn]] void RaiseWithDefaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
  // A fault ends the process when the handler returns and the instruction faults
  // again; a raised signal has ended it above. Should neither have happened:
  ::_exit(128 + signal);
}

void OnCrashSignal(int signal, siginfo_t* info, void*) {
  const long self = ::syscall(SYS_gettid);
  long none = 0;
  if (!reporter.compare_exchange_strong(none, self)) {
    if (none == self) RaiseWithDefaultAction(signal);  // the report itself crashed
    for (;;) ::pause();  // the first crash's report ends the process
  }

  std::string_view name = "signal", description = "unknown";
  for (const SignalText& text : kSignalTexts) {
    if (text.signal == signal) name = text.name, description = text.description;
  }
  Write("panic: signal ");
  Write(name);
  Write(" (");
  Write(description);
  Write(")");
  if (info != nullptr && info->si_code > 0 && signal != SIGABRT) {  // raised by a fault, not by a call
    Write(" at address ");
    WriteHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  if (const RunningTest* test = CurrentTest()) {
    Write(" in ");
    Write(test->name);
  } else if (leakcheck::Checking()) {
    Write(" during the leak check");
  }
  Write("\nrunning tests:\n");
  ForEachRunning([](const RunningTest& test) {
    Write("    ");
    Write(test.name);
    Write("\n");
  });
  Write("stack of the crashing thread:\n");
  FrameList frames;
  _Unwind_Backtrace(RecordFrame, &frames);
  ::backtrace_symbols_fd(frames.pcs, frames.depth, STDERR_FILENO);
  RaiseWithDefaultAction(signal);
}

}  // namespace

CrashReport::CrashReport() {
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
}

CrashReport::~CrashReport() {
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
}

AltSignalStack::AltSignalStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  size_ = 64 * 1024;
  void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;  // the handler then runs on the thread's own stack
  stack_t ours{};
  ours.ss_sp = memory;
  ours.ss_size = size_;
  if (::sigaltstack(&ours, nullptr) != 0) {
    ::munmap(memory, size_);
    return;
  }
  memory_ = memory;
}

AltSignalStack::~AltSignalStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  ::munmap(memory_, size_);
}

}  // namespace runner::internal
