#include "runner/internal/stdout_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <new>
#include <utility>

#include "runner/internal/sanitizers.h"

namespace runner::internal {
namespace {

void FlushStdout() {
  std::cout.flush();  // first: when synced with stdio it writes into stdout's buffer
  std::fflush(stdout);
}

int Dup2(int from, int to) {
  int result;
  do {
    result = ::dup2(from, to);
  } while (result < 0 && errno == EINTR);
  return result;
}

base::Error SystemError(const char* what) {
  return base::Error::New(std::string("cannot capture standard output: ") + what + ": " + std::strerror(errno));
}

// The first `size` bytes of `fd`, a regular file, read straight into the text: a
// read buffer on the collector's stack would touch pages of it that nothing else
// uses. Written after its size was taken is late and dropped with the file.
std::string ReadAll(int fd, off_t size) {
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // truncated meanwhile, or unreadable: what was read
    }
  }
  text.resize(got);
  return text;
}

}  // namespace

StdoutCapture::FileId StdoutCapture::IdOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

bool StdoutCapture::Kept(base::Fd& fd, FileId id, struct stat& st) {
  if (::fstat(fd.Get(), &st) == 0 && FileId{st.st_dev, st.st_ino} == id) return true;
  // Closed or reused by the captured code: the number is not ours to close.
  fd.Release();
  return false;
}

void StdoutCapture::LoseStdout() {
  stdout_lost_ = true;
  // Written reports must fail, and say so, rather than land in the capture's file.
  const base::Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null || Dup2(null.Get(), STDOUT_FILENO) < 0) ::close(STDOUT_FILENO);
}

base::Error StdoutCapture::Start() {
  if (state_.load() != kIdle) return base::Error::New("cannot capture standard output: a capture is already active");
  // Numbered above the standard streams: where fd 1 is closed, memfd_create would
  // hand out 1, and the capture would close it with fd 1.
  base::Fd file = base::AboveStandardStreams(base::Fd(::memfd_create("runner-stdout", MFD_CLOEXEC)));
  if (!file) return SystemError("memfd_create");
  FlushStdout();
  base::Fd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!saved && errno != EBADF) return SystemError("dup");  // EBADF: fd 1 is closed, and closed again by Stop
  // fd 1 is inherited by child processes, as it should be.
  if (Dup2(file.Get(), STDOUT_FILENO) < 0) return SystemError("dup2");
  saved_id_ = saved ? IdOf(saved.Get()) : FileId{};
  file_id_ = IdOf(file.Get());
  saved_stdout_ = std::move(saved);
  file_ = std::move(file);
  state_.store(kActive);
  return {};
}

void StdoutCapture::Restore() {
  if (!saved_stdout_) {
    ::close(STDOUT_FILENO);  // it was closed before
  } else if (!Kept(saved_stdout_, saved_id_) || Dup2(saved_stdout_.Get(), STDOUT_FILENO) < 0) {
    LoseStdout();
  } else {
    saved_stdout_.Reset();
  }
}

std::string StdoutCapture::Stop() {
  int active = kActive;
  if (!state_.compare_exchange_strong(active, kEnding)) {
    if (active == kIdle) return {};
    for (;;) ::pause();  // TakeForReport has it: the report ends the process
  }
  FlushStdout();
  Restore();
  // One look at the file tells both whether it is still ours and how much it holds.
  struct stat st {};
  if (!Kept(file_, file_id_, st)) {
    state_.store(kIdle);
    file_lost_ = true;
    return {};
  }
  std::string text;
  bool collected = false;
  const base::Error err = tasks_.Run([&] {
    try {
      text = ReadAll(file_.Get(), st.st_size);
      collected = true;
    } catch (const std::bad_alloc&) {
    }
  });
  if (err) text = ReadAll(file_.Get(), st.st_size);  // no stack for the collector: read here
  file_.Reset();
  state_.store(kIdle);
  if (!err && !collected) throw std::bad_alloc();
  return text;
}

namespace {

// Waits up to about `milliseconds` for `ready`, with async-signal-safe calls only.
template <class Ready>
bool WaitFor(int milliseconds, const Ready& ready) {
  for (int waited = 0;; ++waited) {
    if (ready()) return true;
    if (waited == milliseconds) return false;
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// How long each step of TakeForReport may take, in milliseconds.
constexpr int kReportWait = 2000;

// Has a child flush C's stdout buffer to fd 1: see TakeForReport.
void FlushInChild() {
  const pid_t child = ::_Fork();  // unlike fork(), runs no handlers and takes no locks
  if (child == 0) {
    sanitizers::SwitchFiber(sanitizers::NewFiber());  // out of the handler, as far as ThreadSanitizer knows
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {  // a crash here ends the child alone
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      ::sigaction(signal, &action, nullptr);
    }
    std::fflush(stdout);
    ::syscall(SYS_exit_group, 0);  // not _exit, which a sanitizer's handlers follow
    __builtin_unreachable();
  }
  if (child < 0) return;
  int status = 0;
  const bool ended = WaitFor(kReportWait, [&] {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    return done == child || (done < 0 && errno != EINTR);
  });
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
}

}  // namespace

StdoutCapture::Taken StdoutCapture::TakeForReport() {
  int active = kActive;
  if (!state_.compare_exchange_strong(active, kEnding)) return {};
  FlushInChild();
  Restore();
  struct stat st {};
  if (::fstat(file_.Get(), &st) != 0) return {true, false, {}};
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return {true, true, {}};
  // Mapped for good: the report ends the process.
  void* text = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file_.Get(), 0);
  if (text == MAP_FAILED) return {true, false, {}};
  return {true, true, {static_cast<const char*>(text), size}};
}

}  // namespace runner::internal
