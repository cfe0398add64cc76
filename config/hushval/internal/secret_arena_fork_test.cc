// A fork already under way when another thread first uses the secret arena: that
// thread takes the arena's lock after the fork has begun, and holds it while the
// forking thread goes on. The child must still get an arena it can use.
//
// A program of its own, so that the test's thread is the first to use the arena.
// Its madvise stands in for the C library's: it holds that thread where the arena
// excludes new pages from dumps, with the lock held, until the fork has returned
// or the forking thread waits for the lock.
#include "hushval/internal/secret_arena.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using hushval::internal::AllocateSecret;
using hushval::internal::ReleaseSecret;

// Through system calls of their own: they run while the forking thread may hold
// the locks that the C library and the sanitizers' runtimes take for a fork.
long ThreadId() { return syscall(SYS_gettid); }
void Pause() {
  const timespec millisecond = {0, 1000 * 1000};
  syscall(SYS_nanosleep, &millisecond, nullptr);
}

enum Stage { kIdle, kTake, kHeld, kForked };
std::atomic<int> stage{kIdle};
std::atomic<long> forking_thread{0};
std::atomic<long> holding_thread{0};
char forking_thread_syscall[64];  // its /proc file

// Whether the forking thread is blocked on a futex, as it is on a mutex held by
// another thread; the file begins with the number of the call in progress.
bool ForkingThreadWaitsOnAFutex() {
  const long fd = syscall(SYS_openat, AT_FDCWD, forking_thread_syscall, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[16] = {};
  const long got = syscall(SYS_read, fd, text, sizeof text - 1);
  syscall(SYS_close, fd);
  char* end = text;
  return got > 0 && std::strtol(text, &end, 10) == SYS_futex && *end == ' ';
}

// The prepare handler of the test's fork: lets the other thread take its first
// text and returns once that thread is inside the arena's lock.
void LetTheOtherThreadTakeTheLock() {
  if (ThreadId() != forking_thread) return;
  stage = kTake;
  while (stage != kHeld) Pause();
}

}  // namespace

extern "C" int madvise(void* address, std::size_t length, int advice) noexcept {
  if (advice == MADV_DONTDUMP && holding_thread != 0 && holding_thread == ThreadId()) {
    holding_thread = 0;
    stage = kHeld;
    while (stage != kForked && !ForkingThreadWaitsOnAFutex()) Pause();
  }
  return static_cast<int>(syscall(SYS_madvise, address, length, advice));
}

namespace {

constexpr std::size_t kShort = 40;                                           // a thread's own slots
constexpr std::size_t kShared = 3000;                                        // the shared lists
constexpr std::size_t kOwnMapping = hushval::internal::kLargestSlot + 5000;  // pages of its own

TEST(SecretArena, AForkUnderWayWhenAnotherThreadFirstTakesTheLockLeavesTheChildAWorkingArena) {
  forking_thread = ThreadId();
  std::snprintf(forking_thread_syscall, sizeof forking_thread_syscall, "/proc/self/task/%ld/syscall",
                forking_thread.load());
  ASSERT_EQ(pthread_atfork(LetTheOtherThreadTakeTheLock, nullptr, nullptr), 0);
  std::thread other([] {
    holding_thread = ThreadId();
    while (stage != kTake) Pause();
    // Its own mapping: the arena maps and excludes it with the lock held.
    char* text = AllocateSecret(kOwnMapping);
    // Alive until the fork has returned: under ThreadSanitizer a child forked
    // after it ended, unjoined, reports it as leaked when it exits.
    while (stage != kForked) Pause();
    ReleaseSecret(text, kOwnMapping);
  });
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a child stuck on the lock ends by SIGALRM
    for (std::size_t size : {kShort, kShared, kOwnMapping}) ReleaseSecret(AllocateSecret(size), size);
    _exit(0);
  }
  forking_thread = 0;
  stage = kForked;
  other.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child " << (WIFSIGNALED(status) ? "was ended by signal " : "exited with ")
      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status))
      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? ", stuck on the arena's lock" : "");
}

}  // namespace
