#include "hushval/internal/secret_arena.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

namespace hushval::internal {
namespace {

constexpr std::size_t kClasses = kLargestSlot / kSlotGrain;
// The classes each thread keeps free slots of: texts of up to 256 bytes.
constexpr std::size_t kCachedClasses = 16;
// How many slots a thread takes from the shared lists at once, and the most it
// keeps of one class before giving half of them back.
constexpr unsigned kRefill = 8;
constexpr unsigned kCacheLimit = 64;

constexpr std::size_t ClassOf(std::size_t size) { return (size - 1) / kSlotGrain; }
constexpr std::size_t SlotBytes(std::size_t cls) { return (cls + 1) * kSlotGrain; }

// A free slot holds the address of the next free slot of its class in its first
// bytes and zeros in all others.
char* NextOf(const char* slot) {
  char* next;
  std::memcpy(&next, slot, sizeof next);
  return next;
}
void SetNext(char* slot, char* next) { std::memcpy(slot, &next, sizeof next); }

// The head of every mapping. All of them are listed, so that a forked child can
// lock its copies again.
struct alignas(kSlotGrain) Mapping {
  Mapping* prev;
  Mapping* next;
  std::size_t bytes;
  bool locked;
};
constexpr std::size_t kHeader = sizeof(Mapping);

struct Arena {
  std::mutex lock;
  char* free[kClasses] = {};
  char* bump = nullptr;  // the part of the newest chunk not yet cut into slots
  std::size_t bump_left = 0;
  Mapping* mappings = nullptr;
  ArenaUsage usage = {};
  bool fork_handlers = false;
};
// Never destroyed, so that a String destroyed by a static destructor still finds it.
static_assert(std::is_trivially_destructible_v<Arena>);
constinit Arena arena;

std::size_t PageBytes() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void LockBeforeFork() { arena.lock.lock(); }
void UnlockInParent() { arena.lock.unlock(); }
void RelockInChild() {
  for (Mapping* m = arena.mappings; m != nullptr; m = m->next) {
    const bool locked = mlock(m, m->bytes) == 0;
    if (locked && !m->locked) arena.usage.locked_bytes += m->bytes;
    if (!locked && m->locked) arena.usage.locked_bytes -= m->bytes;
    m->locked = locked;
  }
  arena.lock.unlock();
}

// Maps `bytes`, a multiple of the page size, excluded from dumps and locked where
// the system allows. The caller holds the lock.
Mapping* MapLocked(std::size_t bytes) {
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  const bool excluded = madvise(pages, bytes, MADV_DONTDUMP) == 0;
  // Best effort: under a low RLIMIT_MEMLOCK the pages may be swapped out, but
  // they still stay out of core dumps.
  const bool locked = mlock(pages, bytes) == 0;
  auto* m = new (pages) Mapping{nullptr, arena.mappings, bytes, locked};
  if (arena.mappings != nullptr) arena.mappings->prev = m;
  arena.mappings = m;
  arena.usage.mapped_bytes += bytes;
  if (locked) arena.usage.locked_bytes += bytes;
  if (!excluded) arena.usage.dumpable_bytes += bytes;
  if (!arena.fork_handlers) {
    arena.fork_handlers = pthread_atfork(LockBeforeFork, UnlockInParent, RelockInChild) == 0;
  }
  return m;
}

void UnmapLocked(Mapping* m) {
  (m->prev != nullptr ? m->prev->next : arena.mappings) = m->next;
  if (m->next != nullptr) m->next->prev = m->prev;
  arena.usage.mapped_bytes -= m->bytes;
  if (m->locked) arena.usage.locked_bytes -= m->bytes;
  munmap(m, m->bytes);
}

void PushLocked(std::size_t cls, char* slot) {
  SetNext(slot, arena.free[cls]);
  arena.free[cls] = slot;
}

// A free slot of class `cls` that needs no new chunk, or null.
char* TakeAtHandLocked(std::size_t cls) {
  if (char* slot = arena.free[cls]) {
    arena.free[cls] = NextOf(slot);
    SetNext(slot, nullptr);
    return slot;
  }
  const std::size_t bytes = SlotBytes(cls);
  if (arena.bump_left < bytes) return nullptr;
  char* slot = arena.bump;
  arena.bump += bytes;
  arena.bump_left -= bytes;
  arena.usage.carved_bytes += bytes;
  return slot;
}

char* TakeLocked(std::size_t cls) {
  if (char* slot = TakeAtHandLocked(cls)) return slot;
  // The rest of the chunk, too small for this class, is a free slot of a smaller one.
  if (arena.bump_left > 0) PushLocked(ClassOf(arena.bump_left), arena.bump);
  arena.bump_left = 0;
  arena.bump = reinterpret_cast<char*>(MapLocked(kChunkBytes)) + kHeader;
  arena.bump_left = kChunkBytes - kHeader;
  return TakeAtHandLocked(cls);
}

// ---- The free slots each thread keeps at hand ----

enum class CacheState : unsigned char { kUnused, kActive, kOff };

struct ThreadCache {
  char* free[kCachedClasses];
  unsigned count[kCachedClasses];
  CacheState state;
};
constinit thread_local ThreadCache cache{};

// Its destructor gives an ending thread's slots back to the shared lists. Key
// destructors run after those of thread_local objects, which may release slots.
pthread_key_t cache_key;
bool cache_key_made = false;
pthread_once_t cache_key_once = PTHREAD_ONCE_INIT;

void GiveBackLocked(ThreadCache& c, std::size_t cls, unsigned count) {
  for (; count > 0 && c.free[cls] != nullptr; --count, --c.count[cls]) {
    char* slot = c.free[cls];
    c.free[cls] = NextOf(slot);
    PushLocked(cls, slot);
  }
}

void GiveBackAll(void* ending) {
  auto& c = *static_cast<ThreadCache*>(ending);
  {
    std::lock_guard hold(arena.lock);
    for (std::size_t cls = 0; cls < kCachedClasses; ++cls) GiveBackLocked(c, cls, c.count[cls]);
  }
  // Whatever the thread releases from now on goes to the shared lists directly.
  c.state = CacheState::kOff;
}

void MakeCacheKey() { cache_key_made = pthread_key_create(&cache_key, GiveBackAll) == 0; }

// This thread's cache, or null when it has none (no key to return it with, or
// the thread is ending).
ThreadCache* ThisThreadsCache() {
  ThreadCache& c = cache;
  if (c.state == CacheState::kActive) [[likely]] return &c;
  if (c.state == CacheState::kOff) return nullptr;
  pthread_once(&cache_key_once, MakeCacheKey);
  const bool active = cache_key_made && pthread_setspecific(cache_key, &c) == 0;
  c.state = active ? CacheState::kActive : CacheState::kOff;
  return active ? &c : nullptr;
}

char* TakeAndRefill(ThreadCache& c, std::size_t cls) {
  std::lock_guard hold(arena.lock);
  char* slot = TakeLocked(cls);
  for (unsigned i = 1; i < kRefill; ++i) {
    char* spare = TakeAtHandLocked(cls);
    if (spare == nullptr) break;
    SetNext(spare, c.free[cls]);
    c.free[cls] = spare;
    ++c.count[cls];
  }
  return slot;
}

// ---- Texts longer than the largest slot: a mapping each ----

char* AllocateOwnMapping(std::size_t size) {
  const std::size_t page = PageBytes();
  if (size > SIZE_MAX - kHeader - page) throw std::bad_alloc();
  const std::size_t bytes = (kHeader + size + page - 1) / page * page;
  std::lock_guard hold(arena.lock);
  return reinterpret_cast<char*>(MapLocked(bytes)) + kHeader;
}

void ReleaseOwnMapping(char* slot) {
  std::lock_guard hold(arena.lock);
  UnmapLocked(reinterpret_cast<Mapping*>(slot - kHeader));
}

}  // namespace

char* AllocateSecret(std::size_t size) {
  if (size > kLargestSlot) return AllocateOwnMapping(size);
  const std::size_t cls = ClassOf(size);
  if (cls < kCachedClasses) {
    if (ThreadCache* c = ThisThreadsCache()) {
      char* slot = c->free[cls];
      if (slot == nullptr) return TakeAndRefill(*c, cls);
      c->free[cls] = NextOf(slot);
      --c->count[cls];
      SetNext(slot, nullptr);
      return slot;
    }
  }
  std::lock_guard hold(arena.lock);
  return TakeLocked(cls);
}

void ReleaseSecret(char* slot, std::size_t size) noexcept {
  explicit_bzero(slot, size);
  if (size > kLargestSlot) return ReleaseOwnMapping(slot);
  const std::size_t cls = ClassOf(size);
  if (cls < kCachedClasses) {
    if (ThreadCache* c = ThisThreadsCache()) {
      SetNext(slot, c->free[cls]);
      c->free[cls] = slot;
      if (++c->count[cls] > kCacheLimit) {
        std::lock_guard hold(arena.lock);
        GiveBackLocked(*c, cls, kCacheLimit / 2);
      }
      return;
    }
  }
  std::lock_guard hold(arena.lock);
  PushLocked(cls, slot);
}

ArenaUsage Usage() noexcept {
  std::lock_guard hold(arena.lock);
  return arena.usage;
}

}  // namespace hushval::internal
