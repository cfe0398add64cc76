// leakcheck/internal/proc_files.h: this process's /proc files, opened even once the
// process has used up its descriptors.
//
//   std::array<char, 512> buffer;
//   int error = 0;
//   const int tasks = Descriptors::Get().TaskDirectoryFd();  // /proc/self/task
//   if (const auto text = ReadProcFile(tasks, "1234/syscall", buffer, error)) {
//     Parse(*text);
//   } else if (MeansGone(error)) {
//     ...  // the thread has ended
//   }
//
// The task directory stays open, and two descriptors are held in reserve (never 0,
// 1 or 2): one for the check's own files, given up for the moment an open fails
// for want of descriptors, and one to lend to code that may keep what it opens
// (LentDescriptor). A process that forks gets its own on first use in the child.
// A test may close every descriptor above 2 and open others under the same
// numbers: those are then not the check's to read or close, and it opens its own
// again.
//
// Internal to the leak check.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace leakcheck::internal {

// The text of the errno value `error`.
std::string ErrnoText(int error);

// The task directory of this process and the reserve, opened once. A process that
// forks gets its own on first use in the child.
class Descriptors {
 public:
  static Descriptors& Get();

  // Opens what is not open yet (or no longer this process's).
  base::Error Prepare();

  // The task directory, rewound, for one listing; the caller holds ListingMutex().
  base::Result<int> TaskDirectory();

  // The task directory, not rewound; -1 when it cannot be opened.
  int TaskDirectoryFd();

  // A file opened with OpenAt; the reserve descriptor it may have used is taken
  // back when it is closed.
  class File {
   public:
    explicit File(base::Fd fd) : fd_(std::move(fd)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    int Fd() const { return fd_.Get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }

   private:
    base::Fd fd_;
  };

  // `path` below `dir`, read-only, with a reserve descriptor given up when the
  // process has none left.
  File OpenAt(int dir, const char* path);

  // Gives one reserve descriptor back to the process; false when none is held.
  bool Release();

  // Takes back the reserve descriptors given up, as far as the process has any.
  void Refill();

 private:
  Descriptors() = default;
  bool Ours(int fd) const;
  base::Error PrepareLocked();
  void RefillLocked();

  std::mutex mutex_;
  base::Fd tasks_;         // /proc/self/task
  struct stat opened_ {};  // of tasks_, when it was opened
  pid_t pid_ = 0;
  // Two: one for the listing's own files, one to lend (LentDescriptor) to code
  // that may keep what it opens.
  base::Fd reserve_[2];
};

// Serialises listings: they share the task directory's position.
std::mutex& ListingMutex();

// Reads a small /proc file below `dir` into `buffer`. Returns the text, or nullopt
// with `error` set to the errno of the failure.
std::optional<std::string_view> ReadProcFile(int dir, const std::string& path, std::span<char> buffer, int& error);

// When thread `id` of this process started, in clock ticks since boot; nullopt
// when its stat file cannot be read (the thread has ended, for one).
std::optional<std::uint64_t> StartTimeOf(long id);

// What the kernel answers for a thread that has ended: its directory is gone, or
// going.
inline bool MeansGone(int error) { return error == ENOENT || error == ESRCH; }

}  // namespace leakcheck::internal
