// The program's own exit, quick_exit, _exit, _Exit, exec calls and daemon. A test
// that calls one of them would otherwise end the program with whatever status it
// gave (0 included), or replace it, without a report: here each call made in the
// run's process ends the run with its report and a status that never reads as
// success, and after the run it is the program's own end, which never reads as
// success after a run that failed. A child that a test forked is left alone.
#include "runner/internal/exit_calls.h"

#include <alloca.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runner/internal/output.h"

namespace runner {
namespace internal {
namespace {

// exit during the run would end the program with whatever status it was given, 0
// included, and lose the reports: a handler registered with on_exit (which is told
// the status, and runs on the thread that called exit) ends the run with a report
// instead; one registered with at_quick_exit does the same for quick_exit, whose
// status it is not told. After the run, exit from the thread that ran it, or from
// the process's main thread, is the program's own end; from any other thread it is
// a thread the run left behind, reported alike. A child process that a test forked
// ends as it pleases: the run is its parent's.
//
// The C library hands each registered handler to one caller of exit, whichever
// takes it first, and a caller that finds none left ends the process with its own
// status: however many copies are registered, as many threads calling exit at once
// use them up. So the program's exit and quick_exit are replaced (see the end of
// this file): every caller goes through the handler first, where during the run
// one reports and the others wait on exit_mu for the end, and only then into the C
// library. The registered copies stay for the exits the C library makes from
// within itself (main returning, error, err), which the replacement cannot see.

// The session of the run in progress; null outside a run. Guarded by exit_mu, which
// a handler that ends the program never releases.
std::mutex exit_mu;
Session* running_session = nullptr;
// The kernel id of the thread that called Main::Run last, and its process; 0
// before any run.
std::atomic<pid_t> run_thread{0};
std::atomic<pid_t> run_process{0};

void OnExit(int status, void*);
void OnQuickExit();

// A test's handle was used after the run had given its verdict: the program must
// not end with success.
std::atomic<bool> used_after_run{false};
// The program's own end has begun with a status that reads as success: a use of a
// handle from then on (an exit handler's, a static destructor's) comes too late for
// that end's check and ends the process itself.
std::atomic<bool> ending_with_success{false};

// The first failing verdict of the process's runs; 0 while none failed.
std::atomic<int> failed_verdict{0};

}  // namespace

int StatusAfterExit(std::optional<int> status) { return status && (*status & 0xff) != 0 ? *status : 2; }

void NoteRunThread() {
  run_process = ::getpid();
  run_thread = ::gettid();
}

void SetExitingSession(Session* session) {
  const std::lock_guard lock(exit_mu);
  running_session = session;
}

void NoteVerdict(int code) {
  int none = 0;
  if (code != 0) failed_verdict.compare_exchange_strong(none, code);  // the first failure stays
}

void NoteVerdictWithoutRun(int code) {
  if (code == 0) return;  // -h, a listing written: nothing to keep, and nothing to watch
  NoteRunThread();
  WatchExits();
  WatchTheEnd();
  NoteVerdict(code);
}

void NoteUsedAfterRun() { used_after_run = true; }

// used_after_run is set before ending_with_success is read here, and OnEndCall sets
// ending_with_success before it reads used_after_run: one of them sees the other.
void EndIfEndingWithSuccess() {
  if (!ending_with_success || ::getpid() != run_process) return;
  EmitErrorAtEnd("runner: a test's handle was used after the run ended: the run failed\n");
  FlushStdoutUnlessHeld();
  EndProcess(1);
}

// Registers OnExit once more after a run, above the exit handlers its tests left:
// where main returns, the first handler to run, so that it learns the status of
// the program's own end before any of theirs can call exit again.
void WatchTheEnd() { ::on_exit(OnExit, nullptr); }

// Registers OnExit and OnQuickExit once per process, a few times each: for the
// C library's own calls of exit, up to 16 at once (see above).
void WatchExits() {
  constexpr int kConcurrentExits = 16;
  [[maybe_unused]] static const bool watching = [] {
    bool registered = true;
    for (int i = 0; i < kConcurrentExits; ++i) {
      registered = ::on_exit(OnExit, nullptr) == 0 && std::at_quick_exit(OnQuickExit) == 0 && registered;
    }
    return registered;
  }();
}

namespace {

// Set on the thread whose call was found to be the program's own end: the other
// copies of the handler that run on it after that one have nothing to add.
thread_local bool own_end_seen = false;

// A call that ends or replaces the run's process, named by `call` (exit, quick_exit, _exit,
// _Exit, an exec call, daemon) and with its status where it has one, on the thread that
// made it. `own_status` is the status of the program's own end where the run's report
// does not take it (quick_exit's). Returns the status that end goes on with: its own,
// or a failure's where its own reads as success. Only exit's end (`goes_on`) can take
// another status, and the C library then flushes the streams, as it does, without
// waiting for a lock a thread holds for good; any other end that must fail instead
// ends the process here.
int OnEndCall(std::string_view call, std::optional<int> status, std::optional<int> own_status = std::nullopt,
              bool goes_on = false) {
  std::unique_lock lock(exit_mu);
  if (running_session != nullptr) EndRunWithExit(*running_session, call, status);
  const pid_t self = ::gettid();
  if (self == run_thread || self == ::getpid()) {  // the program's own end
    if (!own_status) own_status = status;
    own_end_seen = true;
    if (own_status && (*own_status & 0xff) != 0) return *own_status;
    ending_with_success = true;  // before used_after_run is read (see EndIfEndingWithSuccess)
    int instead = 0;
    if (used_after_run) {
      EmitErrorAtEnd("runner: a test's handle was used after the run ended: the run failed\n");
      instead = 1;
    } else if (const int verdict = failed_verdict; verdict != 0) {
      EmitErrorAtEnd("runner: " + std::string(call) + " after a run that did not pass: it ends with " +
                     std::to_string(verdict) + "\n");
      instead = verdict;
    }
    if (instead == 0) return own_status.value_or(0);
    if (goes_on) return instead;
    FlushStdoutUnlessHeld();
    EndProcess(instead);
  }
  EmitErrorAtEnd("panic: unexpected call to " + std::string(call) +
                 " after the run, from a thread other than the one that ran it\n");
  FlushStdoutUnlessHeld();  // the program's main thread goes on: an end at once, as _exit's
  EndProcess(StatusAfterExit(status));
}

// The status the program's own end began with, -1 before. An exit handler or a
// static destructor that calls exit or quick_exit once the end has begun (C
// leaves a second call undefined; the C library ends with the latest status)
// must not turn a failure into success: such a call ends with the first status.
std::atomic<int> own_end_status{-1};

int StatusOfOwnEnd(std::string_view call, int status) {
  int first = -1;
  if (own_end_status.compare_exchange_strong(first, status) || (status & 0xff) != 0 || (first & 0xff) == 0) {
    return status;
  }
  EmitErrorAtEnd("runner: " + std::string(call) + " while the program was ending with status " + std::to_string(first) +
                 ": it ends with " + std::to_string(first) + "\n");
  return first;
}

// exit(status) in the process of the run: ends the program itself unless this is
// the program's own end, and returns the status that end has.
int BeforeExit(int status) {
  const std::string call = "exit(" + std::to_string(status) + ")";
  return StatusOfOwnEnd(call, OnEndCall(call, status, std::nullopt, /*goes_on=*/true));
}

// An exit that the C library makes from within itself (err, errx) for an exit
// handler once the program's own end has begun bypasses the program's exit, and
// the C library would end with its status: one reading as success while the first
// did not goes on with the first. A single load where the end is a success.
void KeepFailedEnd(int status) {
  const int first = own_end_status.load();
  if ((status & 0xff) != 0 || first <= 0 || (first & 0xff) == 0 || ::getpid() != run_process) return;
  std::exit(StatusOfOwnEnd("exit(" + std::to_string(status) + ")", status));
}

void OnExit(int status, void*) {
  if (own_end_seen) return KeepFailedEnd(status);
  // Checked before any lock: a forked child's copy of one may be held for good.
  if (::getpid() != run_process) return;
  // An exit the C library made (main returning, the last pthread_exit), whose
  // status only a further exit can change: the C library goes on with the
  // remaining handlers and ends with the new one.
  if (const int ending = BeforeExit(status); ending != status) std::exit(ending);
}

void OnQuickExit() {
  if (own_end_seen || ::getpid() != run_process) return;
  OnEndCall("quick_exit", std::nullopt);
}

// The C library's definition of `name`, the next after the program's own.
template <class Function>
Function* NextDefinition(const char* name) {
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// A sanitizer's runtime defines _exit weakly, to run its exit-time checks first:
// the program's own _exit displaces it. Linked in shared (g++'s ThreadSanitizer),
// it is the next definition; linked in statically (clang's AddressSanitizer), it
// is no definition of _exit any more, only of this name.
extern "C" [[noreturn]] void __interceptor__exit(int) __attribute__((weak));

using End = void(int);

End* SanitizedExit() {
  if (__interceptor__exit != nullptr) return __interceptor__exit;
  return NextDefinition<End>("_exit");
}

// Found before main, so that a signal handler's end never calls dlsym; null only
// for an end before that.
End* const next_exit = SanitizedExit();
End* const next_quick_end = NextDefinition<End>("_Exit");

[[noreturn]] void EndBy(End* end, int status) {
  if (end != nullptr) end(status);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// _exit(status) or _Exit(status), named by `name`, which `end` finishes. In a child
// forked (or vforked: sharing this memory with the run's process, whose locks and
// heap it must not touch) it is the child's own end, at once.
[[noreturn]] void OnImmediateEnd(const char* name, End* end, int status) {
  const pid_t process = run_process.load();
  if (process != 0 && ::getpid() != process) {
    ::syscall(SYS_exit_group, status);
    __builtin_unreachable();
  }
  if (process != 0) {
    const std::string call = std::string(name) + "(" + std::to_string(status) + ")";
    OnEndCall(call, status);
    status = StatusOfOwnEnd(call, status);
  }
  EndBy(end, status);
}

// Calls that leave the run without a verdict, in its process: exec replaces the
// program (a test that runs /bin/true that way would end with 0), daemon ends the
// process with _exit(0) and goes on in a child. An end like quick_exit's; in a
// forked child they are the child's business.
void OnRunLeft(const char* call) {
  if (::getpid() != run_process) return;
  OnEndCall(call, std::nullopt);
}

// Whether exec of `path` fails before the program is replaced, as it does where no
// executable regular file is (ENOENT, EACCES, ENOTDIR...): such a call returns -1
// with that errno and leaves the run going. Sets errno when it fails.
bool CannotExec(const char* path) {
  struct stat file {};
  if (::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0 || ::stat(path, &file) != 0) return true;
  if (S_ISREG(file.st_mode)) return false;
  errno = EACCES;
  return true;
}

// The same for `file` looked up in PATH where it names no directory, as execvp
// does: it fails where no directory of PATH has it executable.
bool CannotExecInPath(const char* file) {
  if (*file == '\0' || std::strchr(file, '/') != nullptr) return CannotExec(file);
  const char* const path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + file;
    if (!CannotExec(candidate.c_str())) return false;
    if (errno == EACCES) error = EACCES;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  errno = error;
  return true;
}

// An exec call of `path` (looked up in PATH when `search`): false, with errno set,
// when it would fail and return; otherwise seen as a call that leaves the run.
bool MayExec(const char* call, const char* path, bool search) {
  if (::getpid() != run_process) return true;
  if (path != nullptr && (search ? CannotExecInPath(path) : CannotExec(path))) return false;
  OnEndCall(call, std::nullopt);
  return true;
}

// The C library's execve and execvpe, to which every exec call below leads (as
// the C library's own lead to them, out of sight).
using Exec = int(const char*, char* const[], char* const[]);
Exec* NextExecve() {
  static Exec* const next = NextDefinition<Exec>("execve");
  return next;
}
Exec* NextExecvpe() {
  static Exec* const next = NextDefinition<Exec>("execvpe");
  return next;
}

int ExecWith(Exec* next, const char* path, char* const argv[], char* const envp[]) {
  if (next != nullptr) return next(path, argv, envp);
  errno = ENOSYS;
  return -1;
}

// The arguments of execl, execle and execlp, after the first: how many come before
// their null pointer, then, into room for that many and the pointer, all of them.
// Where they go lives on the caller's stack (alloca): a child made by vfork, which
// shares its parent's memory, must not allocate.
std::size_t CountArguments(va_list rest) {
  va_list count;
  va_copy(count, rest);
  std::size_t n = 1;
  while (va_arg(count, char*) != nullptr) ++n;
  va_end(count);
  return n;
}

void ListArguments(char** argv, const char* first, va_list& rest) {
  argv[0] = const_cast<char*>(first);
  for (std::size_t i = 1;; ++i) {
    argv[i] = va_arg(rest, char*);
    if (argv[i] == nullptr) return;
  }
}

}  // namespace

// Only stdout: flushing every stream waits on each one's lock, and a thread may
// hold one for good (blocked in a write nobody reads, or reading standard input).
void FlushStdoutUnlessHeld() {
  if (::ftrylockfile(stdout) != 0) return;
  std::fflush(stdout);
  ::funlockfile(stdout);
}

void EndProcess(int status) { EndBy(next_exit, status); }
void EndProcessNow(int status) { EndBy(next_quick_end, status); }

}  // namespace internal
}  // namespace runner

// The program's exit and quick_exit (a definition in the executable comes before
// the C library's for every caller): the handler first, which ends the program
// itself where this is no end of the program's own, then the C library's, which
// runs the handler again, to no effect.
extern "C" void exit(int status) noexcept {
  const int ending = ::getpid() == runner::internal::run_process ? runner::internal::BeforeExit(status) : status;
  static void (*const next)(int) = runner::internal::NextDefinition<void(int)>("exit");
  if (next != nullptr) next(ending);
  runner::internal::FlushStdoutUnlessHeld();  // no C library to end with: its flush takes no lock
  runner::internal::EndProcess(ending);
}

extern "C" void quick_exit(int status) noexcept {
  int ending = status;
  if (::getpid() == runner::internal::run_process) {
    runner::internal::OnEndCall("quick_exit", std::nullopt, status);
    ending = runner::internal::StatusOfOwnEnd("quick_exit(" + std::to_string(status) + ")", status);
  }
  static void (*const next)(int) = runner::internal::NextDefinition<void(int)>("quick_exit");
  if (next != nullptr) next(ending);
  runner::internal::EndProcess(ending);
}

// The program's _exit and _Exit, which run no handlers: seen as quick_exit is. The
// linker exports them, as they override the C library's, so a shared library's
// calls bind to them too; the C library's own (at the end of exit, in posix_spawn's
// child) bind to its internal definition and are not seen.
extern "C" void _exit(int status) { runner::internal::OnImmediateEnd("_exit", runner::internal::next_exit, status); }

extern "C" void _Exit(int status) noexcept {
  runner::internal::OnImmediateEnd("_Exit", runner::internal::next_quick_end, status);
}

// The program's exec calls and daemon, each seen before it goes to the C library's:
// the C library's execl and the like call its execve out of sight, so each is
// replaced.
extern "C" int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
  if (!runner::internal::MayExec("execve", path, false)) return -1;
  return runner::internal::ExecWith(runner::internal::NextExecve(), path, argv, envp);
}

extern "C" int execv(const char* path, char* const argv[]) noexcept {
  if (!runner::internal::MayExec("execv", path, false)) return -1;
  return runner::internal::ExecWith(runner::internal::NextExecve(), path, argv, environ);
}

extern "C" int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
  if (!runner::internal::MayExec("execvpe", file, true)) return -1;
  return runner::internal::ExecWith(runner::internal::NextExecvpe(), file, argv, envp);
}

extern "C" int execvp(const char* file, char* const argv[]) noexcept {
  if (!runner::internal::MayExec("execvp", file, true)) return -1;
  return runner::internal::ExecWith(runner::internal::NextExecvpe(), file, argv, environ);
}

extern "C" int execl(const char* path, const char* arg, ...) noexcept {
  if (!runner::internal::MayExec("execl", path, false)) return -1;
  va_list rest;
  va_start(rest, arg);
  char** argv = static_cast<char**>(alloca(sizeof(char*) * (runner::internal::CountArguments(rest) + 1)));
  runner::internal::ListArguments(argv, arg, rest);
  va_end(rest);
  return runner::internal::ExecWith(runner::internal::NextExecve(), path, argv, environ);
}

extern "C" int execlp(const char* file, const char* arg, ...) noexcept {
  if (!runner::internal::MayExec("execlp", file, true)) return -1;
  va_list rest;
  va_start(rest, arg);
  char** argv = static_cast<char**>(alloca(sizeof(char*) * (runner::internal::CountArguments(rest) + 1)));
  runner::internal::ListArguments(argv, arg, rest);
  va_end(rest);
  return runner::internal::ExecWith(runner::internal::NextExecvpe(), file, argv, environ);
}

extern "C" int execle(const char* path, const char* arg, ...) noexcept {
  if (!runner::internal::MayExec("execle", path, false)) return -1;
  va_list rest;
  va_start(rest, arg);
  char** argv = static_cast<char**>(alloca(sizeof(char*) * (runner::internal::CountArguments(rest) + 1)));
  runner::internal::ListArguments(argv, arg, rest);
  char* const* envp = va_arg(rest, char* const*);  // after the null pointer
  va_end(rest);
  return runner::internal::ExecWith(runner::internal::NextExecve(), path, argv, envp);
}

extern "C" int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
  runner::internal::OnRunLeft("fexecve");
  static auto* const next = runner::internal::NextDefinition<int(int, char* const[], char* const[])>("fexecve");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, argv, envp);
}

extern "C" int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) noexcept {
  runner::internal::OnRunLeft("execveat");
  static auto* const next =
      runner::internal::NextDefinition<int(int, const char*, char* const[], char* const[], int)>("execveat");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(dirfd, path, argv, envp, flags);
}

extern "C" int daemon(int nochdir, int noclose) noexcept {
  runner::internal::OnRunLeft("daemon");
  static auto* const next = runner::internal::NextDefinition<int(int, int)>("daemon");
  if (next == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return next(nochdir, noclose);
}
