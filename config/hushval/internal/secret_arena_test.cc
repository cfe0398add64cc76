// The secret arena: zeroed, separate slots in pages excluded from dumps and
// locked where locking works, wiped when released, safe across threads and fork,
// and std::bad_alloc when the system maps nothing more.
#include "hushval/internal/secret_arena.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hushval/opaque.h"
#include "hushval/testing/process_memory.h"

namespace {

using hushval::internal::AllocateSecret;
using hushval::internal::ReleaseSecret;
using hushval::internal::Usage;
using hushval::testing::Region;
using hushval::testing::RegionOf;

// Sizes around every boundary: 16-byte classes, the classes each thread keeps,
// the largest slot, and texts with a mapping of their own.
constexpr std::size_t kLargest = hushval::internal::kLargestSlot;
const std::vector<std::size_t> kSizes = {1,   7,   8,    15,   16,           17,       31,           100,
                                         256, 257, 1000, 4096, kLargest - 1, kLargest, kLargest + 1, 70000};
// A text too long for the threads' own slots, and one with a mapping of its own.
constexpr std::size_t kLocked = 3000;
constexpr std::size_t kOwnMapping = kLargest + 5000;

unsigned char Pattern(std::size_t slot, std::size_t i) {
  return static_cast<unsigned char>(1 + (slot * 131 + i) % 251);
}

bool IsZero(const char* p, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Whether this process can lock memory at all (root, a RLIMIT_MEMLOCK with room,
// no sanitizer that turns mlock into a no-op): a page of its own, locked, shows it.
bool LockingWorks() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  const bool locked = mlock(probe, page) == 0 && RegionOf(probe).Has("lo");
  munmap(probe, page);
  return locked;
}

// Runs `body` in a forked child; its exit code, or 128 + the signal that ended it.
template <class Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SecretArena, SlotsAreZeroedAlignedAndApart) {
  std::vector<std::pair<char*, std::size_t>> slots;
  for (std::size_t size : kSizes) {
    for (int copy = 0; copy < 2; ++copy) {
      char* slot = AllocateSecret(size);
      EXPECT_TRUE(IsZero(slot, size)) << size << " bytes";
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot) % hushval::internal::kSlotGrain, 0u) << size << " bytes";
      for (std::size_t i = 0; i < size; ++i) slot[i] = static_cast<char>(Pattern(slots.size(), i));
      slots.emplace_back(slot, size);
    }
  }
  for (std::size_t k = 0; k < slots.size(); ++k) {
    auto [slot, size] = slots[k];
    std::size_t changed = 0;
    for (std::size_t i = 0; i < size; ++i) changed += static_cast<unsigned char>(slot[i]) != Pattern(k, i);
    EXPECT_EQ(changed, 0u) << "slot " << k << " of " << size << " bytes overlaps another";
    ReleaseSecret(slot, size);
  }
}

TEST(SecretArena, PagesAreExcludedFromDumpsAndLockedWhereLockingWorks) {
  const bool locking_works = LockingWorks();
  for (std::size_t size : kSizes) {
    char* slot = AllocateSecret(size);
    const Region region = RegionOf(slot);
    EXPECT_TRUE(region.Has("dd")) << size << " bytes";
    EXPECT_EQ(region.Has("lo"), locking_works) << size << " bytes";
    ReleaseSecret(slot, size);
  }
  EXPECT_EQ(Usage().dumpable_bytes, 0u);
}

TEST(SecretArena, GrowsInWholePagesOfTheMachinesSize) {
  using hushval::internal::kReserveBytes;
  using hushval::internal::UsableFor;
  struct Case {
    std::size_t page, needed, usable;
  };
  const Case cases[] = {
      {4096, 4097, 16384},
      {4096, 16384, 16384},
      {4096, 16385, 32768},
      {16384, 16385, 32768},
      {65536, 65537, 131072},
      {65536, 131073, 196608},
      {4096, kReserveBytes - 1, kReserveBytes},
      {65536, kReserveBytes - 1, kReserveBytes},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UsableFor(c.needed, kReserveBytes, c.page), c.usable) << c.needed << " bytes, pages of " << c.page;
  }
  // And the arena itself, on this machine's pages, after growing past its first.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  char* slot = AllocateSecret(kLargest);
  EXPECT_EQ(Usage().mapped_bytes % page, 0u);
  ReleaseSecret(slot, kLargest);
}

TEST(SecretArena, ReleasedSlotIsWipedAndTakenAgainClean) {
  // Slots cut from reservations: a text's own mapping may be gone once released.
  for (std::size_t size : {std::size_t{8}, std::size_t{15}, std::size_t{100}, std::size_t{256}, kLargest}) {
    char* slot = AllocateSecret(size);
    std::memset(slot, 0xa5, size);
    ReleaseSecret(slot, size);
    // The first bytes of a free slot link it to the next one.
    const std::size_t link = sizeof(void*);
    std::string head(slot, std::min(size, link));
    EXPECT_NE(head, std::string(head.size(), '\xa5')) << size << " bytes";
    if (size > link) {
      EXPECT_TRUE(IsZero(slot + link, size - link)) << size << " bytes";
    }
    char* again = AllocateSecret(size);
    EXPECT_TRUE(IsZero(again, size)) << size << " bytes";
    ReleaseSecret(again, size);
  }
  // A text's own mapping may be kept for the next one: it comes back clean.
  char* own = AllocateSecret(kOwnMapping);
  std::memset(own, 0xa5, kOwnMapping);
  ReleaseSecret(own, kOwnMapping);
  char* again = AllocateSecret(kOwnMapping);
  EXPECT_TRUE(IsZero(again, kOwnMapping));
  ReleaseSecret(again, kOwnMapping);
}

TEST(SecretArena, SlotsTakenOnOneThreadAreReleasedOnAnother) {
  constexpr int kThreads = 8;
  constexpr std::size_t kRounds = 200;
  std::mutex lock;
  std::vector<std::vector<std::pair<char*, std::size_t>>> inbox(kThreads);
  std::atomic<int> damaged{0};
  auto check_and_release = [&](std::pair<char*, std::size_t> slot) {
    auto [p, size] = slot;
    for (std::size_t i = 0; i < size; ++i) damaged += static_cast<unsigned char>(p[i]) != Pattern(size, i);
    ReleaseSecret(p, size);
  };
  auto work = [&](int self) {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::size_t size = kSizes[(round + static_cast<std::size_t>(self)) % kSizes.size()];
      char* p = AllocateSecret(size);
      for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>(Pattern(size, i));
      std::vector<std::pair<char*, std::size_t>> mine;
      {
        std::lock_guard hold(lock);
        inbox[static_cast<std::size_t>((self + 1) % kThreads)].emplace_back(p, size);
        mine.swap(inbox[static_cast<std::size_t>(self)]);
      }
      for (auto slot : mine) check_and_release(slot);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread& t : threads) t.join();
  for (auto& box : inbox) {
    for (auto slot : box) check_and_release(slot);
  }
  EXPECT_EQ(damaged.load(), 0);
}

TEST(SecretArena, AnEndingThreadGivesItsSlotsBack) {
  // A size no other test takes, so that no other slots of its class are free.
  constexpr std::size_t kSize = 232;
  constexpr int kCount = 64;
  std::thread([] {
    std::vector<char*> slots;
    for (int i = 0; i < kCount; ++i) slots.push_back(AllocateSecret(kSize));
    for (char* slot : slots) ReleaseSecret(slot, kSize);
  }).join();
  const std::size_t carved = Usage().carved_bytes;
  std::vector<char*> slots;
  for (int i = 0; i < kCount; ++i) slots.push_back(AllocateSecret(kSize));
  EXPECT_EQ(Usage().carved_bytes, carved) << "new slots were cut where the ended thread's could serve";
  for (char* slot : slots) ReleaseSecret(slot, kSize);
}

TEST(SecretArena, ForkedChildKeepsTheTextsExcludedAndLocksThemAgain) {
  // Memory locks are not inherited: the child must take them again.
  std::vector<std::pair<char*, std::size_t>> slots;
  for (std::size_t size : {std::size_t{40}, kOwnMapping}) {
    char* slot = AllocateSecret(size);
    for (std::size_t i = 0; i < size; ++i) slot[i] = static_cast<char>(Pattern(size, i));
    slots.emplace_back(slot, size);
  }
  const int result = InChild([&] {
    const bool locking_works = LockingWorks();
    for (auto [slot, size] : slots) {
      for (std::size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(slot[i]) != Pattern(size, i)) return 1;
      }
      const Region region = RegionOf(slot);
      if (!region.Has("dd")) return 2;
      if (region.Has("lo") != locking_works) return 3;
    }
    return 0;
  });
  EXPECT_EQ(result, 0) << "1: a text changed; 2: not excluded from dumps; 3: not locked again";
  for (auto [slot, size] : slots) ReleaseSecret(slot, size);
}

TEST(SecretArena, AForkWhileAnotherThreadHoldsTheLockLeavesTheChildAWorkingArena) {
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) ReleaseSecret(AllocateSecret(kLocked), kLocked);
  });
  std::vector<int> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(InChild([] {
      alarm(30);  // a child stuck on the lock ends by SIGALRM and fails the test
      ReleaseSecret(AllocateSecret(kLocked), kLocked);
      ReleaseSecret(AllocateSecret(kOwnMapping), kOwnMapping);
      return 0;
    }));
  }
  stop = true;
  busy.join();
  EXPECT_EQ(results, std::vector<int>(20, 0));
}

// The virtual memory this process has mapped, from /proc/self/status.
rlim_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    if (key == "VmSize:") {
      rlim_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// Room under RLIMIT_AS for the pages the sanitizers' runtimes map for
// themselves, but not for another reservation.
constexpr rlim_t kHeadroom = rlim_t{1} << 20;
static_assert(kHeadroom < hushval::internal::kReserveBytes);

TEST(SecretArena, NoMemoryToMapThrowsBadAllocAndKeepsWhatIsHeld) {
  const int result = InChild([] {
    // All made first: the arena has its reservation, short texts live inside
    // std::string and the long one is moved in, so that nothing but the arena
    // needs much new memory below.
    std::vector<hushval::String> held;
    held.reserve(hushval::internal::kReserveBytes / hushval::internal::kSlotGrain + 1024);
    held.emplace_back(std::string("before the limit"));
    std::string large(2 * kHeadroom, 'y');
    const rlimit limit = {MappedBytes() + kHeadroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    // Short texts fill the reservation at hand; the next one cannot be had.
    try {
      while (held.size() < held.capacity()) held.emplace_back(std::string("short-") + std::to_string(held.size() % 10));
      return 2;
    } catch (const std::bad_alloc&) {
    }
    // Last, as freeing the argument gives address space back.
    try {
      hushval::String s(std::move(large));
      return 1;
    } catch (const std::bad_alloc&) {
    }
    if (static_cast<std::string>(held[0]) != "before the limit") return 3;
    for (std::size_t i = 1; i < held.size(); ++i) {
      if (static_cast<std::string>(held[i]) != "short-" + std::to_string(i % 10)) return 3;
    }
    return 0;
  });
  EXPECT_EQ(result, 0) << "1: an own mapping, 2: a reservation was had without memory; 3: a held text changed";
}

// Takes CAP_IPC_LOCK from this process, which lets root lock beyond RLIMIT_MEMLOCK.
bool DropLockCapability() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_IPC_LOCK % 32);
  data[CAP_IPC_LOCK / 32].effective &= ~bit;
  data[CAP_IPC_LOCK / 32].permitted &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

TEST(SecretArena, RefusedLockingKeepsTheExclusionFromDumps) {
  const int result = InChild([] {
    const rlimit none = {0, 0};
    if (!DropLockCapability() || setrlimit(RLIMIT_MEMLOCK, &none) != 0) return 10;
    // Slots of the largest size until the arena maps more pages, and an own mapping.
    std::vector<char*> slots;
    for (const std::size_t mapped = Usage().mapped_bytes; Usage().mapped_bytes == mapped;) {
      slots.push_back(AllocateSecret(kLargest));
    }
    // The second, as the first may be a mapping kept from before the fork.
    char* kept = AllocateSecret(kOwnMapping);
    char* own = AllocateSecret(kOwnMapping);
    ReleaseSecret(kept, kOwnMapping);
    // The slot's last byte lies in the pages made usable for it.
    const Region grown = RegionOf(slots.back() + kLargest - 1);
    const Region mapping = RegionOf(own);
    if (!grown.Has("dd") || !mapping.Has("dd")) return 1;
    if (grown.Has("lo") || mapping.Has("lo")) return 2;
    const hushval::String s(std::string("still held"));
    if (static_cast<std::string>(s) != "still held") return 3;
    return 0;
  });
  EXPECT_EQ(result, 0) << "1: not excluded from dumps; 2: locked against the limit; 3: no String; 10: setup";
}

}  // namespace
