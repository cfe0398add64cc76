#include "runner/internal/stdout_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace runner::internal {
namespace {

void FlushStdout() {
  std::cout.flush();  // first: when synced with stdio it writes into stdout's buffer
  std::fflush(stdout);
}

void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

// A pipe whose ends are not standard streams: where 0, 1 or 2 was closed, pipe2
// hands out that number, and fd 1's end would then be closed with the capture.
bool Pipe(int ends[2]) {
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] > STDERR_FILENO) continue;
    const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int saved_errno = errno;
    ::close(ends[i]);
    ends[i] = moved;
    errno = saved_errno;
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (ends[i] >= 0) ::close(ends[i]);
  }
  return false;
}

}  // namespace

base::Error StdoutCapture::Start() {
  if (Active()) return base::Error::New("cannot capture standard output: a capture is already active");
  int data[2];
  int stop[2];
  if (!Pipe(data)) return SystemError("pipe");
  if (!Pipe(stop)) {
    base::Error err = SystemError("pipe");
    ::close(data[0]);
    ::close(data[1]);
    return err;
  }
  pipe_read_ = data[0];
  stop_read_ = stop[0];
  stop_write_ = stop[1];

  FlushStdout();
  saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  base::Error err;
  if (saved_stdout_ < 0 && errno != EBADF) {
    err = SystemError("dup");
  } else if (Dup2(data[1], STDOUT_FILENO) < 0) {  // fd 1 is inherited by child processes, as it should be
    err = SystemError("dup2");
    Close(saved_stdout_);
  }
  ::close(data[1]);  // fd 1 now holds the only write end
  if (!err) {
    auto [collector, start_err] = tasks_.Start(collect_);
    if (start_err) {
      Restore();
      err = base::Error::New("cannot capture standard output: " + start_err.Message());
    }
    collector_ = collector;
  }
  if (err) {
    Close(pipe_read_);
    Close(stop_read_);
    Close(stop_write_);
  } else {
    active_ = true;
  }
  return err;
}

void StdoutCapture::Restore() {
  if (saved_stdout_ >= 0) {
    Dup2(saved_stdout_, STDOUT_FILENO);
    Close(saved_stdout_);
  } else {
    ::close(STDOUT_FILENO);  // it was closed before
  }
}

std::string StdoutCapture::Stop() {
  if (!Active()) return {};
  active_ = false;
  FlushStdout();
  Restore();  // drops the pipe's write end held by fd 1
  Close(stop_write_);  // wakes the collector even if someone else still holds the pipe
  tasks_.Wait(collector_);
  Close(pipe_read_);
  Close(stop_read_);
  return std::move(text_);
}

void StdoutCapture::Collect() {
  char buffer[16384];
  pollfd fds[2] = {{pipe_read_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {  // data, or every write end closed
      const ssize_t n = ::read(pipe_read_, buffer, sizeof buffer);
      if (n > 0) {
        text_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // end of file or an error: nothing more will come
    }
    if (fds[1].revents != 0) break;  // stopped while the pipe is still held open elsewhere
  }
  // Everything the captured code wrote is in the pipe by now; take what is there.
  ::fcntl(pipe_read_, F_SETFL, ::fcntl(pipe_read_, F_GETFL) | O_NONBLOCK);
  for (;;) {
    const ssize_t n = ::read(pipe_read_, buffer, sizeof buffer);
    if (n > 0) {
      text_.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace runner::internal
