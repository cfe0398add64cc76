#include "leakcheck/internal/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/proc_text.h"

namespace leakcheck::internal {

std::string ErrnoText(int error) { return std::strerror(error); }

Descriptors& Descriptors::Get() {
  static Descriptors& descriptors = *new Descriptors;  // never destroyed: exit handlers may list
  return descriptors;
}

base::Error Descriptors::Prepare() {
  std::lock_guard lock(mutex_);
  return PrepareLocked();
}

base::Result<int> Descriptors::TaskDirectory() {
  std::lock_guard lock(mutex_);
  if (base::Error err = PrepareLocked()) return {-1, err};
  if (lseek(tasks_.Get(), 0, SEEK_SET) != 0) {
    return {-1, base::Error::New("cannot list threads: /proc/self/task: " + ErrnoText(errno))};
  }
  return {tasks_.Get(), {}};
}

int Descriptors::TaskDirectoryFd() {
  std::lock_guard lock(mutex_);
  return PrepareLocked() ? -1 : tasks_.Get();
}

Descriptors::File::~File() {
  if (!fd_) return;
  fd_.Reset();
  Get().Refill();
}

Descriptors::File Descriptors::OpenAt(int dir, const char* path) {
  base::Fd fd(openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd && (errno == EMFILE || errno == ENFILE) && Release()) fd.Reset(openat(dir, path, O_RDONLY | O_CLOEXEC));
  return File(std::move(fd));
}

bool Descriptors::Release() {
  std::lock_guard lock(mutex_);
  for (base::Fd& fd : reserve_) {
    if (!fd) continue;
    if (!Ours(fd.Get())) {
      fd.Release();
      continue;
    }
    fd.Reset();
    return true;
  }
  return false;
}

void Descriptors::Refill() {
  std::lock_guard lock(mutex_);
  RefillLocked();
}

// Whether `fd` is still the task directory opened here: a test may close every
// descriptor above 2 (as code that is about to exec does) and open others that
// get the same numbers, which are then not ours to read or close.
bool Descriptors::Ours(int fd) const {
  struct stat now {};
  return fstat(fd, &now) == 0 && now.st_dev == opened_.st_dev && now.st_ino == opened_.st_ino;
}

base::Error Descriptors::PrepareLocked() {
  const pid_t pid = getpid();
  if (tasks_ && pid == pid_) {
    if (Ours(tasks_.Get())) return {};
    tasks_.Release();  // not closed: the number is another's file now
    for (base::Fd& fd : reserve_) {
      if (fd && !Ours(fd.Get())) fd.Release();
    }
  }
  tasks_.Reset();  // the parent's, inherited by a fork
  for (base::Fd& fd : reserve_) fd.Reset();
  // Numbered 3 or above: a standard stream that happens to be closed must not
  // become the check's own file. Read with getdents64 (see ListOsThreads), not
  // through a DIR, whose opening costs three system calls more and 32 KiB.
  base::Fd fd = base::AboveStandardStreams(base::Fd(open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!fd || fstat(fd.Get(), &opened_) != 0) {
    return base::Error::New("cannot list threads: /proc/self/task: " + ErrnoText(errno));
  }
  tasks_ = std::move(fd);
  pid_ = pid;
  RefillLocked();
  return {};
}

void Descriptors::RefillLocked() {
  if (!tasks_) return;
  for (base::Fd& fd : reserve_) {
    if (!fd) fd.Reset(fcntl(tasks_.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  }
}

std::mutex& ListingMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

std::optional<std::string_view> ReadProcFile(int dir, const std::string& path, std::span<char> buffer, int& error) {
  const Descriptors::File file = Descriptors::Get().OpenAt(dir, path.c_str());
  if (!file) {
    error = errno;
    return std::nullopt;
  }
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = read(file.Fd(), buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), size);
}

std::optional<std::uint64_t> StartTimeOf(long id) {
  std::array<char, 1024> buffer;
  int error = 0;
  const auto text = ReadProcFile(Descriptors::Get().TaskDirectoryFd(), std::to_string(id) + "/stat", buffer, error);
  return text ? ParseStartTime(*text) : std::nullopt;
}

base::Error PrepareListing() { return Descriptors::Get().Prepare(); }

LentDescriptor::LentDescriptor() { Descriptors::Get().Release(); }

LentDescriptor::~LentDescriptor() { Descriptors::Get().Refill(); }

}  // namespace leakcheck::internal
