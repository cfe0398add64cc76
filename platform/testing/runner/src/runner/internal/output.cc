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

void NoteStdoutError(int err) {
  int none = 0;
  stdout_error.compare_exchange_strong(none, err != 0 ? err : EIO);
}

// Returns false, with errno set, when `text` could not all be written.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::unique_lock<std::mutex> LockOutput() { return std::unique_lock(output_mutex); }

void EmitLocked(std::string_view text) {
  std::cout.flush();
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) != 0 || !written) NoteStdoutError(errno);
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

// The stream's lock is taken around the stream's own calls, which take it again:
// where it is free they behave as Emit and EmitError do.
void EmitAtEnd(std::string_view text) {
  const std::lock_guard lock(output_mutex);
  if (::ftrylockfile(stdout) == 0) {
    EmitLocked(text);
    ::funlockfile(stdout);
    return;
  }
  errno = 0;
  if (!WriteAll(STDOUT_FILENO, text)) NoteStdoutError(errno);
}

void EmitErrorAtEnd(std::string_view text) {
  const std::lock_guard lock(output_mutex);
  if (::ftrylockfile(stderr) == 0) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    ::funlockfile(stderr);
    return;
  }
  WriteAll(STDERR_FILENO, text);
}

bool ReportedWriteFailure(std::string_view program) {
  const int err = stdout_error.load();
  if (err == 0) return false;
  EmitErrorAtEnd(std::string(program) + ": writing the report to standard output failed: " + std::strerror(err) + "\n");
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
