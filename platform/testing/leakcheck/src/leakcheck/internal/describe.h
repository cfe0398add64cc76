// leakcheck/internal/describe.h: turning what the system says about a thread into a Thread.
#pragma once

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/threads.h"

namespace leakcheck::internal {

// Id, state and system call only: enough for rules that need no stack.
Thread Summarize(const OsThread& thread);

// Everything, with the stack symbolised (or a note why it is unavailable).
Thread Describe(const OsThread& thread);

}  // namespace leakcheck::internal
