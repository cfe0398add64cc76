// leakcheck/internal/sharing.h: child processes that share this process's memory.
//
// A clone without CLONE_THREAD but with CLONE_VM starts a process of its own that
// runs the program's code in the program's memory, as a thread does, yet is
// missing from the task listing. The check looks for such children of the process
// (and theirs, while they share it too) when the threads have passed. Finding
// every process that shares the memory would take a look at each process of the
// machine in every check: one started with CLONE_PARENT, or whose parent has
// ended, stays unseen.
//
//   auto [sharing, err] = ProcessesSharingMemory();
//
// Internal to the leak check.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace leakcheck::internal {

struct SharingProcess {
  long id = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, as for threads
  char letter = '?';             // its state letter
};

// The live processes descended from this one through processes sharing its
// memory, that share it too. Without a child at all it reads nothing but one
// system call's answer. Fails when the processes cannot be read, or when whether
// a child shares the memory cannot be told.
base::Result<std::vector<SharingProcess>> ProcessesSharingMemory();

}  // namespace leakcheck::internal
