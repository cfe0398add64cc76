// leakcheck/internal/stack_scan.h: the code addresses left on the stack of a thread
// whose stack cannot be taken by signal.
//
//   const std::vector<Mapping> mappings = ReadMappings();
//   ScanLiveStack(thread, mappings);  // a thread parked in the kernel, its stack_pointer known
//   if (thread.stack.scanned) Use(thread.stack.code_words);
//
// Internal to the leak check.
#pragma once

#include <vector>

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/proc_text.h"

namespace leakcheck::internal {

// The address space, in ascending order; empty when it cannot be read.
std::vector<Mapping> ReadMappings();

// Sets `thread.stack.code_words` (and `scanned`) from the words of its live stack,
// from its stack pointer up, that point into executable code in `mappings`. Leaves
// the stack unscanned when that stack cannot be found or read.
void ScanLiveStack(OsThread& thread, const std::vector<Mapping>& mappings);

}  // namespace leakcheck::internal
