// leakcheck/internal/describe.h: turning what the system says about a thread into a Thread.
//
//   Thread summary = Summarize(os_thread);  // id, state and system call, for the rules without stacks
//   ...  // CaptureStacks(...) for the threads those rules leave
//   Thread thread = Describe(os_thread);    // its frames symbolised, or a note why there are none
//
// Describe symbolises, so it allocates and reads debug information: never from a
// signal handler.
//
// Internal to the leak check.
#pragma once

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/threads.h"

namespace leakcheck::internal {

// Id, state and system call only: enough for rules that need no stack.
Thread Summarize(const OsThread& thread);

// Everything, with the stack symbolised (or a note why it is unavailable).
Thread Describe(const OsThread& thread);

}  // namespace leakcheck::internal
