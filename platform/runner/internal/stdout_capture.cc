#include "runner/internal/stdout_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

}  // namespace

base::Error StdoutCapture::Start() {
  if (Active()) return base::Error::New("cannot capture standard output: a capture is already active");
  file_ = ::memfd_create("captured stdout", MFD_CLOEXEC);
  if (file_ < 0) return SystemError("memfd_create");

  FlushStdout();
  saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  base::Error err;
  if (saved_stdout_ < 0) {
    err = SystemError("dup");
  } else if (Dup2(file_, STDOUT_FILENO) < 0) {  // fd 1 is inherited by child processes, as it should be
    err = SystemError("dup2");
    Close(saved_stdout_);
  }
  if (err) Close(file_);
  return err;
}

std::string StdoutCapture::Stop() {
  if (!Active()) return {};
  FlushStdout();
  Dup2(saved_stdout_, STDOUT_FILENO);
  Close(saved_stdout_);
  // Read what was written by Stop; a writer that holds on to the file may go on
  // writing, and chasing it could last forever.
  std::string text;
  struct stat st {};
  if (::fstat(file_, &st) == 0 && st.st_size > 0) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(file_, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  Close(file_);
  return text;
}

}  // namespace runner::internal
