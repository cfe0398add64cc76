#include "runner/internal/throw_sites.h"

#include <dlfcn.h>
#include <execinfo.h>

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

std::vector<std::uintptr_t> ThrowSite() {
  const void* object = CurrentExceptionObject();
  if (object == nullptr) return {};
  for (int back = 1; back <= kEntries; ++back) {  // the latest throw first
    const Entry& entry = ring.entries[(ring.next - back + kEntries) % kEntries];
    if (entry.object != object) continue;
    std::vector<std::uintptr_t> stack;
    for (int i = 0; i < entry.depth; ++i) stack.push_back(reinterpret_cast<std::uintptr_t>(entry.frames[i]));
    return stack;
  }
  return {};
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
