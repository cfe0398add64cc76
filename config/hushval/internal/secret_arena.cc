#include "hushval/internal/secret_arena.h"

#include "hushval/opaque.h"

#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace hushval::internal {

std::size_t UsableFor(std::size_t needed, std::size_t reserved, std::size_t page) {
  const std::size_t step = (kChunkBytes + page - 1) / page * page;
  return std::min(reserved, (needed + step - 1) / step * step);
}

namespace {

constexpr std::size_t kClasses = kLargestSlot / kSlotGrain;
// The classes each thread keeps free slots of: texts of up to 1 KiB.
constexpr std::size_t kCachedClasses = 64;
// How many slots a thread takes from the shared lists at once, and the most it
// keeps of one class before giving half of them back.
constexpr unsigned kRefill = 8;
constexpr unsigned kCacheLimit = 64;

constexpr std::size_t ClassOf(std::size_t size) { return (size - 1) / kSlotGrain; }
constexpr std::size_t SlotBytes(std::size_t cls) { return (cls + 1) * kSlotGrain; }

// Short texts are copied and wiped here in a few stores rather than through the
// C library's calls, which cost more than the rest of taking or releasing a slot.
constexpr std::size_t kShort = 64;

inline void CopyText(char* slot, const char* text, std::size_t size) {
  if (size > 16) return static_cast<void>(std::memcpy(slot, text, size));
  if (size >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, text, 8);
    std::memcpy(&tail, text + size - 8, 8);
    std::memcpy(slot, &head, 8);
    std::memcpy(slot + size - 8, &tail, 8);
    return;
  }
  for (std::size_t i = 0; i < size; ++i) slot[i] = text[i];
}

// Zeroes the text in `slot` and whatever else of the slot's last 16 bytes.
inline void WipeText(char* slot, std::size_t size) {
  if (size > kShort) return explicit_bzero(slot, size);
  for (std::size_t at = 0; at < size; at += kSlotGrain) {
    std::memset(slot + at, 0, kSlotGrain);
    // Kept, and kept as a store rather than turned into a call to memset.
    asm volatile("" : : "r"(slot) : "memory");
  }
}

// A free slot holds the address of the next free slot of its class in its first
// bytes and zeros in all others.
char* NextOf(const char* slot) {
  char* next;
  std::memcpy(&next, slot, sizeof next);
  return next;
}
void SetNext(char* slot, char* next) { std::memcpy(slot, &next, sizeof next); }

// The head of every mapping: the reservations slots are cut from, and the texts'
// own mappings. All of them are listed, so that a forked child can lock its
// copies again.
struct alignas(kSlotGrain) Mapping {
  Mapping* prev;
  Mapping* next;
  std::size_t bytes;   // reserved
  std::size_t usable;  // readable and writable, from the start
  std::size_t locked;  // of those, locked
  bool excluded;       // from dumps
};
constexpr std::size_t kHeader = sizeof(Mapping);

char* Base(Mapping* m) { return reinterpret_cast<char*>(m); }

struct Arena {
  std::mutex lock;
  char* free[kClasses] = {};
  Mapping* cutting = nullptr;  // the reservation new slots are cut from
  char* bump = nullptr;        // its first byte not cut yet
  Mapping* mappings = nullptr;
  Mapping* spare = nullptr;  // a text's own mapping, wiped, kept for reuse
  ArenaUsage usage = {};
};
// Never destroyed, so that a String destroyed by a static destructor still finds it.
static_assert(std::is_trivially_destructible_v<Arena>);
constinit Arena arena;

// Asked each time rather than kept in a function-local static, whose guard a fork
// could catch half-way through on another thread and leave its child waiting on.
std::size_t PageBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Locks `bytes` at `from` in `m` if it can. Best effort: under a low
// RLIMIT_MEMLOCK the pages may be swapped out, but they stay out of core dumps.
void LockLocked(Mapping* m, char* from, std::size_t bytes) {
  if (mlock(from, bytes) != 0) return;
  m->locked += bytes;
  arena.usage.locked_bytes += bytes;
}

void LockBeforeFork() { arena.lock.lock(); }
void UnlockInParent() { arena.lock.unlock(); }
void RelockInChild() {
  for (Mapping* m = arena.mappings; m != nullptr; m = m->next) {
    arena.usage.locked_bytes -= m->locked;
    m->locked = 0;
    LockLocked(m, Base(m), m->usable);
  }
  arena.lock.unlock();
}

void InstallForkHandlers() { pthread_atfork(LockBeforeFork, UnlockInParent, RelockInChild); }
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

// Holds the arena's lock. The fork handlers are installed when the program starts
// (SetUpBeforeThreads), and here too for a String made before that.
class Held {
 public:
  Held() {
    pthread_once(&fork_handlers_once, InstallForkHandlers);
    arena.lock.lock();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { arena.lock.unlock(); }
};

// Counts and locks `bytes` at `from` in `m`, just made readable and writable.
void MadeUsableLocked(Mapping* m, char* from, std::size_t bytes) {
  m->usable += bytes;
  arena.usage.mapped_bytes += bytes;
  if (!m->excluded) arena.usage.dumpable_bytes += bytes;
  LockLocked(m, from, bytes);
}

// Makes `m` usable up to `usable` bytes from its start.
void GrowLocked(Mapping* m, std::size_t usable) {
  char* from = Base(m) + m->usable;
  const std::size_t bytes = usable - m->usable;
  if (mprotect(from, bytes, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
  MadeUsableLocked(m, from, bytes);
}

// Reserves `bytes`, a multiple of the page size, excluded from dumps as a whole,
// and makes the first `usable` of them, header included, usable. The caller holds
// the lock.
Mapping* MapLocked(std::size_t bytes, std::size_t usable) {
  void* pages = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Before any byte of a text can arrive.
  const bool excluded = madvise(pages, bytes, MADV_DONTDUMP) == 0;
  if (mprotect(pages, usable, PROT_READ | PROT_WRITE) != 0) {
    munmap(pages, bytes);
    throw std::bad_alloc();
  }
  auto* m = new (pages) Mapping{nullptr, arena.mappings, bytes, 0, 0, excluded};
  MadeUsableLocked(m, Base(m), usable);
  if (arena.mappings != nullptr) arena.mappings->prev = m;
  arena.mappings = m;
  arena.usage.reserved_bytes += bytes;
  return m;
}

void UnmapLocked(Mapping* m) {
  (m->prev != nullptr ? m->prev->next : arena.mappings) = m->next;
  if (m->next != nullptr) m->next->prev = m->prev;
  arena.usage.reserved_bytes -= m->bytes;
  arena.usage.mapped_bytes -= m->usable;
  arena.usage.locked_bytes -= m->locked;
  if (!m->excluded) arena.usage.dumpable_bytes -= m->usable;
  munmap(m, m->bytes);
}

void PushLocked(std::size_t cls, char* slot) {
  SetNext(slot, arena.free[cls]);
  arena.free[cls] = slot;
}

char* CutLocked(std::size_t bytes) {
  char* slot = arena.bump;
  arena.bump += bytes;
  arena.usage.carved_bytes += bytes;
  return slot;
}

// A free slot of class `cls` that takes no system call, or null.
char* TakeAtHandLocked(std::size_t cls) {
  if (char* slot = arena.free[cls]) {
    arena.free[cls] = NextOf(slot);
    SetNext(slot, nullptr);
    return slot;
  }
  Mapping* r = arena.cutting;
  const std::size_t bytes = SlotBytes(cls);
  if (r == nullptr || Base(r) + r->usable - arena.bump < static_cast<std::ptrdiff_t>(bytes)) return nullptr;
  return CutLocked(bytes);
}

// A slot of class `cls`: one at hand, or one cut from the reservation, which
// grows by kChunkBytes as needed, so that the slots lie end to end.
char* TakeLocked(std::size_t cls) {
  if (char* slot = TakeAtHandLocked(cls)) return slot;
  const std::size_t bytes = SlotBytes(cls);
  Mapping* r = arena.cutting;
  if (r == nullptr || Base(r) + r->bytes - arena.bump < static_cast<std::ptrdiff_t>(bytes)) {
    // The usable rest of a spent reservation is a free slot of a smaller class.
    if (r != nullptr && Base(r) + r->usable > arena.bump) {
      PushLocked(ClassOf(static_cast<std::size_t>(Base(r) + r->usable - arena.bump)), arena.bump);
      arena.bump = Base(r) + r->usable;
    }
    // One page to begin with: most programs hold a few short texts, and each
    // page made usable is locked, which takes it from the system at once.
    r = MapLocked(kReserveBytes, PageBytes());
    arena.cutting = r;
    arena.bump = Base(r) + kHeader;
  }
  const auto needed = static_cast<std::size_t>(arena.bump + bytes - Base(r));
  if (needed > r->usable) GrowLocked(r, UsableFor(needed, r->bytes, PageBytes()));
  return CutLocked(bytes);
}

// ---- The free slots each thread keeps at hand ----

enum class CacheState : unsigned char { kUnused, kActive, kOff };

struct ThreadCache {
  char* free[kCachedClasses];
  std::uint16_t count[kCachedClasses];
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
    const Held hold;
    for (std::size_t cls = 0; cls < kCachedClasses; ++cls) GiveBackLocked(c, cls, c.count[cls]);
  }
  // Whatever the thread releases from now on goes to the shared lists directly.
  c.state = CacheState::kOff;
}

void MakeCacheKey() { cache_key_made = pthread_key_create(&cache_key, GiveBackAll) == 0; }

[[gnu::noinline]] ThreadCache* StartThisThreadsCache() {
  ThreadCache& c = cache;
  if (c.state == CacheState::kOff) return nullptr;
  pthread_once(&cache_key_once, MakeCacheKey);
  const bool active = cache_key_made && pthread_setspecific(cache_key, &c) == 0;
  c.state = active ? CacheState::kActive : CacheState::kOff;
  return active ? &c : nullptr;
}

// The fork handlers and the key of the threads' caches are set up while the
// program starts, before it has a second thread, and before its own initialisers,
// which may make Strings. Set up on a thread's first use instead, they could be
// overtaken by another thread's fork: a fork runs the handlers that were in place
// when it began, so its child inherits the lock that the first thread then takes;
// and a child may find a once half-run, which ThreadSanitizer's pthread_once
// waits for forever.
[[gnu::constructor(101)]] void SetUpBeforeThreads() {
  pthread_once(&fork_handlers_once, InstallForkHandlers);
  pthread_once(&cache_key_once, MakeCacheKey);
}

// This thread's cache, or null when it has none (no key to return it with, or
// the thread is ending).
inline ThreadCache* ThisThreadsCache() {
  if (cache.state == CacheState::kActive) [[likely]]
    return &cache;
  return StartThisThreadsCache();
}

char* PopCached(ThreadCache& c, std::size_t cls, char* slot) {
  c.free[cls] = NextOf(slot);
  --c.count[cls];
  SetNext(slot, nullptr);
  return slot;
}

void PushCached(ThreadCache& c, std::size_t cls, char* slot) {
  SetNext(slot, c.free[cls]);
  c.free[cls] = slot;
  ++c.count[cls];
}

char* TakeAndRefill(ThreadCache& c, std::size_t cls) {
  const Held hold;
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

// The last mapping released, already wiped, is kept for the next text that fits
// it, up to this size: a long text replaced again and again maps nothing anew.
constexpr std::size_t kLargestSpare = std::size_t{1} << 20;

char* AllocateOwnMapping(std::size_t size) {
  const std::size_t page = PageBytes();
  if (size > SIZE_MAX - kHeader - page) throw std::bad_alloc();
  const std::size_t bytes = (kHeader + size + page - 1) / page * page;
  const Held hold;
  if (Mapping* spare = arena.spare; spare != nullptr && spare->bytes >= bytes && spare->bytes / 2 < bytes) {
    arena.spare = nullptr;
    return Base(spare) + kHeader;
  }
  return Base(MapLocked(bytes, bytes)) + kHeader;
}

void ReleaseOwnMapping(char* slot) {
  auto* m = reinterpret_cast<Mapping*>(slot - kHeader);
  const Held hold;
  if (m->bytes > kLargestSpare) return UnmapLocked(m);
  if (arena.spare != nullptr) UnmapLocked(arena.spare);
  arena.spare = m;
}

[[gnu::noinline]] char* TakeSlow(std::size_t size) {
  if (size > kLargestSlot) return AllocateOwnMapping(size);
  const std::size_t cls = ClassOf(size);
  if (cls < kCachedClasses) {
    if (ThreadCache* c = ThisThreadsCache()) {
      if (char* slot = c->free[cls]) return PopCached(*c, cls, slot);
      return TakeAndRefill(*c, cls);
    }
  }
  const Held hold;
  return TakeLocked(cls);
}

[[gnu::noinline]] void GiveSlow(char* slot, std::size_t size) noexcept {
  if (size > kLargestSlot) return ReleaseOwnMapping(slot);
  const std::size_t cls = ClassOf(size);
  if (cls < kCachedClasses) {
    if (ThreadCache* c = ThisThreadsCache()) {
      PushCached(*c, cls, slot);
      if (c->count[cls] > kCacheLimit) {
        const Held hold;
        GiveBackLocked(*c, cls, kCacheLimit / 2);
      }
      return;
    }
  }
  const Held hold;
  PushLocked(cls, slot);
}

// The common case, inlined where String's storage calls it: a slot of this
// thread's cache taken, or given back to it while it has room.
[[gnu::always_inline]] inline char* Take(std::size_t size) {
  if (size <= kCachedClasses * kSlotGrain && cache.state == CacheState::kActive) {
    const std::size_t cls = ClassOf(size);
    if (char* slot = cache.free[cls]) return PopCached(cache, cls, slot);
  }
  return TakeSlow(size);
}

[[gnu::always_inline]] inline void Give(char* slot, std::size_t size) noexcept {
  WipeText(slot, size);
  if (size <= kCachedClasses * kSlotGrain && cache.state == CacheState::kActive) {
    const std::size_t cls = ClassOf(size);
    if (cache.count[cls] < kCacheLimit) return PushCached(cache, cls, slot);
  }
  GiveSlow(slot, size);
}

}  // namespace

char* AllocateSecret(std::size_t size) { return Take(size); }

void ReleaseSecret(char* slot, std::size_t size) noexcept { Give(slot, size); }

// String's storage, here so that the arena's fast paths inline into it.

SecretText::SecretText(const char* data, std::size_t size) {
  if (size == 0) return;
  data_ = Take(size);
  size_ = size;
  CopyText(data_, data, size);
}

SecretText& SecretText::operator=(const SecretText& other) {
  // The new slot first: if it cannot be had, this text stays as it was.
  if (this != &other) *this = SecretText(other);
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretText::Release() noexcept {
  Give(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

ArenaUsage Usage() noexcept {
  const Held hold;
  return arena.usage;
}

}  // namespace hushval::internal
