#include "runner/internal/throw_sites.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace runner::internal {
namespace {

constexpr int kFrames = 48;
constexpr int kEntries = 4;

struct Entry {
  const void* object = nullptr;  // the exception object, as __cxa_throw got it
  int depth = 0;
  void* frames[kFrames];
};

struct Ring {
  Entry entries[kEntries];
  int next = 0;
};

// Static TLS (the runner is linked into the program): no allocation on first use.
thread_local Ring ring;

// The same for every thread, so that an exception thrown on one thread and rethrown
// on another from an exception_ptr (std::async, a thread pool) is found too. A
// writer claims an entry by making its sequence odd, and makes it even again when
// done; a reader keeps what it copied only when the sequence was even and the same
// before and after. Everything is atomic, so that no read races a write, and each
// store releases and each load acquires, so that the order holds without fences
// (which ThreadSanitizer cannot follow).
struct SharedEntry {
  std::atomic<unsigned> sequence{0};
  std::atomic<const void*> object{nullptr};
  std::atomic<pid_t> thread{0};
  std::atomic<int> depth{0};
  std::atomic<void*> frames[kFrames];
};

constexpr int kSharedEntries = 16;
SharedEntry shared[kSharedEntries];
std::atomic<unsigned> shared_next{0};

void Share(const Entry& entry) {
  for (int attempt = 0; attempt < kSharedEntries; ++attempt) {
    SharedEntry& slot = shared[shared_next.fetch_add(1, std::memory_order_relaxed) % kSharedEntries];
    unsigned sequence = slot.sequence.load(std::memory_order_relaxed);
    if (sequence % 2 != 0 ||
        !slot.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire)) {
      continue;  // another thread writes it now
    }
    slot.object.store(entry.object, std::memory_order_release);
    slot.thread.store(static_cast<pid_t>(::gettid()), std::memory_order_release);
    slot.depth.store(entry.depth, std::memory_order_release);
    for (int i = 0; i < entry.depth; ++i) slot.frames[i].store(entry.frames[i], std::memory_order_release);
    slot.sequence.store(sequence + 2, std::memory_order_release);
    return;
  }
}

// The stack of the latest shared throw of `object`, or nothing.
ThrowStack SharedThrowSite(const void* object) {
  const unsigned newest = shared_next.load(std::memory_order_relaxed);
  for (unsigned back = 1; back <= kSharedEntries; ++back) {
    const SharedEntry& slot = shared[(newest - back) % kSharedEntries];
    const unsigned before = slot.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0 || slot.object.load(std::memory_order_acquire) != object) continue;
    const int depth = std::min(slot.depth.load(std::memory_order_acquire), kFrames);
    ThrowStack stack;
    stack.other_thread = slot.thread.load(std::memory_order_acquire) != ::gettid();
    for (int i = 0; i < depth; ++i) {
      stack.frames.push_back(reinterpret_cast<std::uintptr_t>(slot.frames[i].load(std::memory_order_acquire)));
    }
    if (slot.sequence.load(std::memory_order_relaxed) == before) return stack;
  }
  return {};
}

std::atomic<bool> recording{false};

using ThrowEntry = void (*)(void*, std::type_info*, void (*)(void*));

// The entry this one hands over to: the sanitizer's when there is one, which then
// calls the runtime's, or the runtime's, the next definition after the program's.
ThrowEntry NextThrowEntry() {
  static const ThrowEntry next = [] {
    void* found = ::dlsym(RTLD_DEFAULT, "__interceptor___cxa_throw");
    if (found == nullptr) found = ::dlsym(RTLD_NEXT, "__cxa_throw");
    return reinterpret_cast<ThrowEntry>(found);
  }();
  return next;
}

// `thrower`: the return address into the function that threw. The frames before it
// are the throw entry's own, and a sanitizer's wrapper of backtrace().
void Record(const void* object, void* thrower) {
  Entry& entry = ring.entries[ring.next];
  ring.next = (ring.next + 1) % kEntries;
  entry.object = object;
  void* frames[kFrames + 4];
  const int depth = ::backtrace(frames, kFrames + 4);
  int first = 0;
  while (first < depth && frames[first] != thrower) ++first;
  if (first == depth) first = 0;  // not found: keep them all rather than none
  entry.depth = std::min(depth - first, kFrames);
  std::memcpy(entry.frames, frames + first, sizeof(void*) * static_cast<std::size_t>(entry.depth));
  Share(entry);
}

// The object of the exception being handled: libstdc++'s exception_ptr holds its
// address and nothing else.
const void* CurrentExceptionObject() {
  const std::exception_ptr current = std::current_exception();
  static_assert(sizeof current == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &current, sizeof object);
  return object;
}

}  // namespace

void RecordThrowSites(bool on) { recording.store(on, std::memory_order_relaxed); }

ThrowStack ThrowSite() {
  const void* object = CurrentExceptionObject();
  if (object == nullptr) return {};
  for (int back = 1; back <= kEntries; ++back) {  // the latest throw first
    const Entry& entry = ring.entries[(ring.next - back + kEntries) % kEntries];
    if (entry.object != object) continue;
    ThrowStack stack;
    for (int i = 0; i < entry.depth; ++i) stack.frames.push_back(reinterpret_cast<std::uintptr_t>(entry.frames[i]));
    return stack;
  }
  return SharedThrowSite(object);  // thrown on another thread, or evicted here by later throws
}

}  // namespace runner::internal

// The runtime's throw entry, replaced for the whole program. Its declaration in
// <cxxabi.h> is in this namespace; the name is the same C symbol.
namespace __cxxabiv1 {

extern "C" [[noreturn]] void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  if (runner::internal::recording.load(std::memory_order_relaxed)) {
    runner::internal::Record(object, __builtin_return_address(0));
  }
  const runner::internal::ThrowEntry next = runner::internal::NextThrowEntry();
  if (next == nullptr) std::abort();  // no runtime to throw with: nothing else can be done
  next(object, type, destroy);
  std::abort();  // the runtime's entry does not return
}

}  // namespace __cxxabiv1
