// threads_linux.cc: the threads of the process and their states on Linux.
//
// Threads are listed from /proc/self/task. Each one's state comes from its
// .../syscall (the call in progress and where it entered the kernel), with the
// state letter and flags of .../stat where that says nothing: a thread that is not
// in a system call may be exiting. The files are opened through proc_files.h, so
// that a process out of descriptors can still be listed, and parsed by
// proc_text.h. Their stacks are taken by capture_linux.cc.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/proc_files.h"
#include "leakcheck/internal/proc_text.h"

namespace leakcheck::internal {
namespace {

base::Error CannotRead(const std::string& path, int error) {
  return base::Error::New("cannot read /proc/self/task/" + path + ": " + ErrnoText(error));
}

bool IsExitCall(long number) { return number == SYS_exit || number == SYS_exit_group; }

// What reading one thread's files found.
struct ThreadRead {
  std::optional<OsThread> thread;  // nullopt: the thread has ended
  base::Error err;                 // set: its files could not be read
};

// The stat file, for a thread that is not in a system call, or when .../syscall
// cannot be read: running, blocked outside a call (a page fault, a stop), exiting,
// or a zombie (ended).
ThreadRead ReadStat(int dir, OsThread thread) {
  const std::string path = std::to_string(thread.id) + "/stat";
  std::array<char, 1024> buffer;
  int error = 0;
  const auto text = ReadProcFile(dir, path, buffer, error);
  if (!text) return MeansGone(error) ? ThreadRead{} : ThreadRead{{}, CannotRead(path, error)};
  const std::optional<StatRecord> stat = ParseStat(*text);
  if (!stat) return {{}, base::Error::New("cannot read /proc/self/task/" + path + ": unexpected text")};
  if (stat->letter == 'Z' || stat->letter == 'X') return {};
  thread.exiting = stat->exiting;
  thread.state = thread.exiting ? "exiting" : StateOfLetter(stat->letter);
  return {std::move(thread), {}};
}

// What .../syscall gave: nothing when the thread has ended (gone) or the kernel
// withholds the record (EACCES, EPERM: the state letter still tells the state).
struct SyscallRead {
  bool gone = false;
  std::optional<SyscallRecord> record;
  base::Error err;  // set: any other failure, which leaves the thread unknown
};

SyscallRead ReadSyscall(int dir, long id) {
  const std::string path = std::to_string(id) + "/syscall";
  std::array<char, 512> buffer;
  int error = 0;
  const auto text = ReadProcFile(dir, path, buffer, error);
  if (!text && MeansGone(error)) return {true, std::nullopt, {}};
  if (!text && error != EACCES && error != EPERM) return {false, std::nullopt, CannotRead(path, error)};
  if (!text) return {};
  const std::optional<SyscallRecord> record = ParseSyscallRecord(*text);
  if (!record)
    return {false, std::nullopt, base::Error::New("cannot read /proc/self/task/" + path + ": unexpected text")};
  return {false, record, {}};
}

// Takes the call a record shows into `thread`; false when it shows none.
bool TakeCall(const SyscallRecord& record, OsThread& thread) {
  if (record.number < 0) return false;
  thread.stack_pointer = record.sp;
  thread.syscall_pc = record.pc;
  if (IsExitCall(record.number)) {
    thread.exiting = true;
    thread.state = "exiting";
    return true;
  }
  thread.syscall = SyscallNameOf(record.number);
  thread.state = StateOfSyscall(thread.syscall);
  return true;
}

bool IsBlocked(const OsThread& thread) {
  return thread.state == StateOfLetter('S') || thread.state == StateOfLetter('D');
}

ThreadRead ReadThread(int dir, long id) {
  OsThread thread;
  thread.id = id;
  const SyscallRead first = ReadSyscall(dir, id);
  if (first.gone) return {};
  if (first.err) return {{}, first.err};
  if (first.record && TakeCall(*first.record, thread)) return {std::move(thread), {}};
  if (first.record) thread.stack_pointer = first.record->sp;
  ThreadRead read = ReadStat(dir, std::move(thread));
  if (!read.thread || !first.record || !first.record->running || !IsBlocked(*read.thread)) return read;
  // Running at the first look and blocked at the second: the thread entered the
  // kernel in between, usually for a call. A second look at the record says which,
  // so that a thread going to sleep is never listed as sleeping outside any call.
  const SyscallRead again = ReadSyscall(dir, id);
  if (again.gone) return {};
  if (again.err || !again.record || TakeCall(*again.record, *read.thread)) return read;
  if (again.record->running) {
    read.thread->state = StateOfLetter('R');  // awake again
  } else {
    read.thread->stack_pointer = again.record->sp;  // blocked outside a call after all
  }
  return read;
}

}  // namespace

long CurrentThreadId() { return static_cast<long>(gettid()); }

// How many threads the process has now; 0 when it cannot be told. Every stat of
// the task directory gives two links plus that number, the count of the stat
// files, so one fstat does; the main thread's stat file tells where the links
// cannot be the count (fewer than two plus the caller).
long ThreadCount(int tasks) {
  struct stat directory {};
  if (fstat(tasks, &directory) == 0 && directory.st_nlink >= 3) return static_cast<long>(directory.st_nlink) - 2;
  std::array<char, 1024> buffer;
  int error = 0;
  const auto text = ReadProcFile(tasks, std::to_string(getpid()) + "/stat", buffer, error);
  return text ? ParseThreadCount(*text).value_or(0) : 0;
}

base::Result<std::vector<OsThread>> ListOsThreads(int* ended) {
  std::lock_guard lock(ListingMutex());
  const long self = CurrentThreadId();
  // A process of one thread holds the caller alone, and none can start but by the
  // caller's hand: the count shows it without walking the directory. The count
  // includes the main thread while it is a zombie, so a caller other than the main
  // thread never sees 1.
  if (const int fd = Descriptors::Get().TaskDirectoryFd(); fd >= 0 && ThreadCount(fd) == 1) {
    std::vector<OsThread> alone(1);
    alone.front().id = self;
    alone.front().state = "running";
    return {std::move(alone), {}};
  }
  auto [tasks, err] = Descriptors::Get().TaskDirectory();
  if (err) return {{}, err};
  bool listed_self = false;
  std::vector<OsThread> threads;
  long entries_seen = 0;
  alignas(dirent64) char entries[1024];  // a few dozen threads a call
  for (;;) {
    const ssize_t size = getdents64(tasks, entries, sizeof entries);
    if (size < 0) return {{}, base::Error::New("cannot list threads: /proc/self/task: " + ErrnoText(errno))};
    if (size == 0) break;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      long id = 0;
      if (!ParseNumber(std::string_view(entry->d_name), id, 10)) continue;  // "." and ".."
      ++entries_seen;
      if (id == self) {
        // Its record would only show it reading this very listing.
        OsThread& caller = threads.emplace_back();
        caller.id = id;
        caller.state = "running";
        listed_self = true;
        continue;
      }
      ThreadRead read = ReadThread(tasks, id);
      if (read.err) return {{}, read.err};
      if (read.thread) {
        threads.push_back(std::move(*read.thread));
      } else if (ended != nullptr && id != getpid()) {
        ++*ended;
      }
    }
  }
  if (!listed_self) {
    return {{},
            base::Error::New("cannot list threads: /proc/self/task does not hold the calling thread " +
                             std::to_string(self))};
  }
  // The directory's entries are read while threads come and go, and one that
  // starts as another ends can be missed by the walk: the count tells.
  if (ended != nullptr) *ended += static_cast<int>(std::max(0L, ThreadCount(tasks) - entries_seen));
  std::sort(threads.begin(), threads.end(), [](const OsThread& a, const OsThread& b) { return a.id < b.id; });
  return {std::move(threads), {}};
}

}  // namespace leakcheck::internal
