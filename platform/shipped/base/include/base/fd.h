// base/fd.h: a file descriptor that closes itself.
//
//   base::Fd file(open(path, O_RDONLY | O_CLOEXEC));
//   if (!file) return base::Error::New("cannot open ...");
//   read(file.Get(), buffer, size);       // closed when `file` goes
//
//   auto [pipe, err] = base::OpenPipe();  // both ends numbered 3 or above
//   int raw = pipe.write.Release();       // the caller closes it now
//
// An Fd owns one descriptor or none (-1; a negative number given to it counts as
// none). It moves and does not copy; a moved-from Fd holds none. Closing never
// changes errno, so that an error path may still report the errno of what failed,
// and never retries: on Linux a close that fails has released the number anyway.
// Everything but Close and OpenPipe, which build error messages, is
// async-signal-safe.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/error.h"

// The layer lives inside namespace hushval: the installed libhushval.a carries
// what the verb layer uses of it. Code in this repository calls it base::.
namespace hushval::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }

  // The descriptor, or -1.
  int Get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) noexcept {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd < 0 ? -1 : fd;
  }

  // Closes now and says whether close failed: after writing a file, the last word
  // on whether the writes reached it. The Fd holds none afterwards, either way.
  Error Close() {
    if (fd_ < 0) return {};
    if (::close(Release()) == 0) return {};
    return Error::New(std::string("close: ") + std::strerror(errno));
  }

 private:
  int fd_ = -1;
};

// `fd` itself when it holds none or a number above 2; otherwise a duplicate numbered
// 3 or above (close-on-exec), with `fd` closed. Where a standard stream happens to
// be closed, the next open gets its number, and a file of the program's own must not
// become that stream. On failure the result holds none and errno says why.
inline Fd AboveStandardStreams(Fd fd) noexcept {
  if (!fd || fd.Get() > STDERR_FILENO) return fd;
  return Fd(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

struct Pipe {
  Fd read;
  Fd write;
};

// A new pipe, its ends close-on-exec, with `flags` (O_NONBLOCK, O_DIRECT) on both,
// and numbered 3 or above (see AboveStandardStreams).
inline Result<Pipe> OpenPipe(int flags = 0) {
  int ends[2];
  if (::pipe2(ends, flags | O_CLOEXEC) != 0) return {{}, Error::New(std::string("pipe: ") + std::strerror(errno))};
  Pipe pipe{AboveStandardStreams(Fd(ends[0])), AboveStandardStreams(Fd(ends[1]))};
  if (!pipe.read || !pipe.write) return {{}, Error::New(std::string("pipe: ") + std::strerror(errno))};
  return {std::move(pipe), {}};
}

}  // namespace hushval::base

namespace base = hushval::base;
