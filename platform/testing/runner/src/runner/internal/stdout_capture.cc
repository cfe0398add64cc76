#include "runner/internal/stdout_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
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

// Reads what the pipe holds now, without waiting; false at its end or on an error.
bool ReadAvailable(int fd, std::string& text) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

}  // namespace

// The pipe's read end is non-blocking, so that whoever holds the lock never waits
// for a writer. Both ends of the stop pipe but the write end belong here, and stay
// open until the collector is done with them.
struct StdoutCapture::Collected {
  Collected(base::Fd pipe, base::Fd stop) : pipe_read(std::move(pipe)), stop_read(std::move(stop)) {}

  std::mutex mu;
  std::string text;      // guarded by mu
  bool stopped = false;  // guarded by mu: Stop has taken the text
  const base::Fd pipe_read;
  const base::Fd stop_read;
  std::atomic<bool> done{false};  // the collector has returned: `text` is no longer touched

  void Collect() {
    CollectUntilTheEnd();
    done.store(true, std::memory_order_release);
  }

  // The collector task: reads as the example writes, until Stop or the end of the
  // pipe. Stop takes whatever is left.
  void CollectUntilTheEnd() {
    pollfd fds[2] = {{pipe_read.Get(), POLLIN, 0}, {stop_read.Get(), POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;  // stopped
      if (fds[0].revents != 0) {
        const std::lock_guard lock(mu);
        if (stopped || !ReadAvailable(pipe_read.Get(), text)) return;
      }
    }
  }
};

base::Error StdoutCapture::Start() {
  if (state_.load() != kIdle) return base::Error::New("cannot capture standard output: a capture is already active");
  // Both pipes' ends are numbered above the standard streams: where fd 1 is closed,
  // pipe2 would hand out 1, and the capture would close that end with fd 1.
  auto [data, data_err] = base::OpenPipe();
  if (data_err) return base::Error::New("cannot capture standard output: " + data_err.Message());
  auto [stop, stop_err] = base::OpenPipe();
  if (stop_err) return base::Error::New("cannot capture standard output: " + stop_err.Message());
  ::fcntl(data.read.Get(), F_SETFL, ::fcntl(data.read.Get(), F_GETFL) | O_NONBLOCK);
  auto collected = std::make_shared<Collected>(std::move(data.read), std::move(stop.read));

  FlushStdout();
  base::Fd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!saved && errno != EBADF) return SystemError("dup");  // EBADF: fd 1 is closed, and closed again by Stop
  // fd 1 is inherited by child processes, as it should be.
  if (Dup2(data.write.Get(), STDOUT_FILENO) < 0) return SystemError("dup2");
  data.write.Reset();  // fd 1 now holds the only write end
  saved_stdout_ = std::move(saved);
  if (base::Error launch_err = tasks_.Launch([collected] { collected->Collect(); })) {
    Restore();
    return base::Error::New("cannot capture standard output: " + launch_err.Message());
  }
  stop_write_ = std::move(stop.write);
  collected_ = std::move(collected);
  state_.store(kActive);
  return {};
}

void StdoutCapture::Restore() {
  if (saved_stdout_) {
    Dup2(saved_stdout_.Get(), STDOUT_FILENO);
    saved_stdout_.Reset();
  } else {
    ::close(STDOUT_FILENO);  // it was closed before
  }
}

std::string StdoutCapture::Stop() {
  int active = kActive;
  if (!state_.compare_exchange_strong(active, kEnding)) {
    if (active == kIdle) return {};
    for (;;) ::pause();  // TakeForReport has it: the report ends the process
  }
  FlushStdout();
  Restore();            // drops the pipe's write end held by fd 1
  stop_write_.Reset();  // the collector ends, even if someone else still holds the pipe
  std::string text;
  {
    // Everything the captured code wrote is in the pipe by now, or already taken.
    const std::lock_guard lock(collected_->mu);
    collected_->stopped = true;
    ReadAvailable(collected_->pipe_read.Get(), collected_->text);
    text = std::move(collected_->text);
  }
  collected_.reset();
  state_.store(kIdle);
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
  Restore();  // the collector now reads to the end of the pipe, unless someone else holds it open
  Collected& collected = *collected_;
  const bool complete = WaitFor(kReportWait, [&collected] { return collected.done.load(std::memory_order_acquire); });
  // Held for good: the collector, should it still run, must leave the text as it is.
  if (!collected.mu.try_lock()) return {true, false, {}};
  return {true, complete, collected.text};
}

}  // namespace runner::internal
