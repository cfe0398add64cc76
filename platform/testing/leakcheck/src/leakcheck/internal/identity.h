// leakcheck/internal/identity.h: threads known by id and start time, so that a
// thread that ends is never taken for a later one that the kernel gives its id.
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

// Thread ids, each with when its thread started.
using ThreadIdentities = std::unordered_map<long, std::uint64_t>;

// The threads of the process alive now, the caller included; empty when they
// cannot be listed.
ThreadIdentities LiveThreadIdentities();

// Whether the live thread with id `id` is one of `threads`: its id is there, with
// the start time it has now.
bool IsOneOf(const ThreadIdentities& threads, long id);

}  // namespace leakcheck::internal
