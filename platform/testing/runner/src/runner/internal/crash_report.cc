#include "runner/internal/crash_report.h"

#include <execinfo.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include "leakcheck/leakcheck.h"
#include "runner/internal/exit_calls.h"
#include "runner/internal/running.h"
#include "runner/internal/sanitizers.h"
#include "runner/internal/stacks.h"
#include "runner/internal/tasks.h"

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
    {SIGSEGV, "SIGSEGV", "segmentation fault"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
    {SIGTERM, "SIGTERM", "terminated"},
    {SIGINT, "SIGINT", "interrupted"},
    {SIGHUP, "SIGHUP", "hangup"},
    {SIGQUIT, "SIGQUIT", "quit"},
    {SIGPIPE, "SIGPIPE", "broken pipe"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGUSR1, "SIGUSR1", "user-defined signal 1"},
    {SIGUSR2, "SIGUSR2", "user-defined signal 2"},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
    {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
};

// Whether standard output is a pipe that nobody reads: a SIGPIPE then most likely
// comes from writing the reports there (`| head`), which needs no report of its own.
bool StdoutHasNoReader() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

bool IsCrash(int signal) {
  for (int crash : CrashReport::kSignals) {
    if (crash == signal) return true;
  }
  return false;
}

// The crashing thread's frames. The unwinder is libgcc's, linked in, and needs no
// setup: glibc's backtrace() would load it with dlopen on first use, which a
// handler must not do, and warming it up costs every run tens of microseconds.
struct FrameList {
  void* pcs[128];
  bool exact[128];  // the address of an interrupted instruction, not a return address
  int depth = 0;
  int interrupted = -1;  // the first frame below the signal: where the crash happened
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* arg) {
  auto& frames = *static_cast<FrameList*>(arg);
  int before_instruction = 0;
  const _Unwind_Ptr pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0 || frames.depth == static_cast<int>(std::size(frames.pcs))) return _URC_END_OF_STACK;
  if (before_instruction != 0 && frames.interrupted < 0) frames.interrupted = frames.depth;
  frames.exact[frames.depth] = before_instruction != 0;
  frames.pcs[frames.depth++] = reinterpret_cast<void*>(pc);
  return _URC_NO_REASON;
}

// Symbolizing reads debug information with allocations and locks, which the
// crashing process cannot risk (the crash may have happened inside malloc, or
// with a lock held). A child process does it instead, on its copy of the memory:
// if it hangs or crashes, only it is lost, and the raw frames are written after
// whatever it wrote. How long it may take, in steps of 10 ms.
constexpr int kSymbolizeSteps = 1000;

// In the child: the frames from the crash outwards, as the runner's other stacks
// show them. Allocating is fine here.
void WriteFrames(const FrameList& frames) {
  std::string text;
  for (int i = frames.interrupted; i < frames.depth; ++i) {
    const auto pc = reinterpret_cast<std::uintptr_t>(frames.pcs[i]);
    for (const leakcheck::Frame& frame : leakcheck::FramesAt(frames.exact[i] ? pc : pc - 1)) AppendFrame(text, frame);
  }
  Write(text);
}

// The handler runs on a small alternate stack, too small for reading debug
// information: the child runs it on a task of its own, with a stack of a thread's
// size. ThreadSanitizer is first moved to a context of its own, outside the
// handler, where allocating is no error.
[[noreturn]] void SymbolizeInChild(const FrameList& frames) {
  sanitizers::SwitchFiber(sanitizers::NewFiber());  // this function never returns: nothing is left on the old one
  for (const SignalText& text : kSignalTexts) {     // a crash here ends the child alone
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(text.signal, &action, nullptr);
  }
  Tasks tasks;
  const bool ran = !tasks.Run([&frames] { WriteFrames(frames); });
  // Not _exit: ThreadSanitizer's flushes stdio, and the copy of stdout's buffer
  // (an example's output, already in the report) would show a second time.
  ::syscall(SYS_exit_group, ran ? 0 : 1);
  __builtin_unreachable();
}

// Writes the frames symbolized, or says why not; true when that worked.
bool WriteSymbolized(const FrameList& frames) {
  const pid_t child = ::_Fork();  // unlike fork(), runs no handlers and takes no locks
  if (child == 0) SymbolizeInChild(frames);
  if (child < 0) return false;
  for (int step = 0; step < kSymbolizeSteps; ++step) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno == ECHILD) return true;  // reaped for us: SIGCHLD is ignored
    if (done < 0 && errno != EINTR) return false;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return false;
}

// Set by the CrashReport of the run.
std::atomic<void (*)()> write_running_tests{nullptr};
// The process of the run: a child that a test forked crashes on its own.
std::atomic<pid_t> reporting_process{0};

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
  EndProcess(128 + signal);
}

void OnCrashSignal(int signal, siginfo_t* info, void*) {
  if (::getpid() != reporting_process) RaiseWithDefaultAction(signal);
  if (signal == SIGPIPE && StdoutHasNoReader()) RaiseWithDefaultAction(signal);
  const long self = ::syscall(SYS_gettid);
  long none = 0;
  if (!reporter.compare_exchange_strong(none, self)) {
    if (none == self) RaiseWithDefaultAction(signal);  // the report itself crashed
    for (;;) ::pause();                                // the first crash's report ends the process
  }

  if (void (*write_running)() = write_running_tests.load()) write_running();

  std::string_view name = "signal", description = "unknown";
  for (const SignalText& text : kSignalTexts) {
    if (text.signal == signal) name = text.name, description = text.description;
  }
  Write("panic: signal ");
  Write(name);
  Write(" (");
  Write(description);
  Write(")");
  if (info != nullptr && info->si_code > 0 && IsCrash(signal) && signal != SIGABRT) {  // raised by a fault
    Write(" at address ");
    WriteHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  if (const RunningTest* test = CurrentTest()) {
    Write(" in ");
    Write(test->name);
  } else if (leakcheck::Checking()) {
    Write(" during the leak check");
  }
  Write(IsCrash(signal) ? "\nstack of the crashing thread:\n" : "\nstack of the thread that received it:\n");
  FrameList frames;
  _Unwind_Backtrace(RecordFrame, &frames);
  if (frames.interrupted < 0) frames.interrupted = 0;  // no signal frame seen: show them all
  if (!WriteSymbolized(frames)) {
    Write("    (the frames could not be symbolized; as addresses:)\n");
    ::backtrace_symbols_fd(frames.pcs + frames.interrupted, frames.depth - frames.interrupted, STDERR_FILENO);
  }
  if (frames.depth == static_cast<int>(std::size(frames.pcs))) Write("    ...\n");  // deeper than kept
  RaiseWithDefaultAction(signal);
}

}  // namespace

CrashReport::CrashReport(void (*write_running)()) {
  write_running_tests = write_running;
  reporting_process = ::getpid();
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // Nothing else may run on this thread while the report is written: not the
  // timeout's signal, not a second crash (which the kernel then makes fatal).
  sigfillset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction current {};
    if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;  // ignored, or someone's
    ending_handled_[i] = ::sigaction(kEndingSignals[i], &action, nullptr) == 0;
  }
}

CrashReport::~CrashReport() {
  write_running_tests = nullptr;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    struct sigaction current {};
    if (!ending_handled_[i] || ::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_sigaction == OnCrashSignal) ::sigaction(kEndingSignals[i], &default_action, nullptr);
  }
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
