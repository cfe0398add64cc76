/*
 * Writes the runner's reports through C stdio, with one mutex shared by both streams. EmitLocked
 * records the first failure on standard output, and ReportedWriteFailure turns it into a message
 * and a result for the caller.
 */
#include "runner/internal/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace runner::internal {
namespace {

std::mutex output_mutex;

// The first error (an errno value) in writing a report to standard output; 0 when
// none.
std::atomic<int> stdout_error{0};

}  // namespace

std::unique_lock<std::mutex> LockOutput() { return std::unique_lock(output_mutex); }

void EmitLocked(std::string_view text) {
  std::cout.flush();
  // Clears any older error, so that the value stored below comes from this write; EIO stands in
  // when the library sets none.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) {
    int none = 0;
    // Stores only while the value is still 0, so later failures don't replace the first.
    stdout_error.compare_exchange_strong(none, errno != 0 ? errno : EIO);
  }
}

void Emit(std::string_view text) {
  const std::lock_guard lock(output_mutex);
  EmitLocked(text);
}

// Takes the mutex itself, which is not recursive: a thread holding LockOutput must not call this
// or ReportedWriteFailure.
void EmitError(std::string_view text) {
  const std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

bool ReportedWriteFailure(std::string_view program) {
  const int err = stdout_error.load();
  if (err == 0) return false;
  EmitError(std::string(program) + ": writing the report to standard output failed: " + std::strerror(err) + "\n");
  return true;
}

void ForgetWriteFailure() { stdout_error = 0; }

void ReserveStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (null >= 0 && null != fd) {  // a lower one was open after all
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

}  // namespace runner::internal
