// leakcheck/internal/identity.h: threads known by id and start time (the main
// thread by its id alone), so that a thread that ends is never taken for a later
// one that the kernel gives its id.
//
//   const ThreadIdentities before = LiveThreadIdentities();
//   ...
//   if (IsOneOf(before, thread.id)) ...  // the very thread, still alive
//
// The start time is in clock ticks: an id given again within the same tick (the
// whole id space used up in that time, or the id chosen on purpose through
// ns_last_pid) is not told apart.
//
// Internal to the leak check.
#pragma once

#include <cstdint>
#include <unordered_map>

namespace leakcheck::internal {

// Thread ids, each with when its thread started; the process's main thread by its
// id alone. That id is the process's, which no other thread is given while the
// process lives (an ended main thread stays a zombie until the process ends), so
// finding it needs no read of /proc. In another process (a forked child), the id
// names some other process's thread: there the main thread noted is none of them.
struct ThreadIdentities {
  long main_thread = 0;  // the process id when its main thread was noted, 0 otherwise
  std::unordered_map<long, std::uint64_t> others;

  bool empty() const { return main_thread == 0 && others.empty(); }
  void erase(long id);
};

// The threads of the process alive now, the caller included; empty when they
// cannot be listed. In a process of one thread it opens no file once the listing
// is prepared (PrepareListing).
ThreadIdentities LiveThreadIdentities();

// Whether the live thread with id `id` is one of `threads`: its id is there, with
// the start time it has now, or it is the main thread noted by this very process.
bool IsOneOf(const ThreadIdentities& threads, long id);

}  // namespace leakcheck::internal
