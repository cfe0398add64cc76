// leakcheck/internal/os_threads.h: what the operating system can tell about threads.
//
// The only part of the layer that knows the platform: enumerating threads, reading
// their state, and taking raw stacks (return addresses) by signal. Everything else
// (symbols, rules, reports) is built on these plain records. threads_linux.cc
// implements it with /proc and tgkill; another platform provides its own file.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace leakcheck::internal {

// How the attempt to take a thread's stack ended.
enum class Capture {
  kNotTried,       // no stack was asked for
  kTaken,          // `pcs` holds the stack
  kSignalBlocked,  // the thread blocks the capture signal
  kNoAnswer,       // the signal was sent, no answer came in time
  kNoSignal,       // no capture signal could be used (none free, handler replaced)
  kGone,           // the thread ended while it was being described
};

struct RawStack {
  Capture capture = Capture::kNotTried;
  // Code addresses, innermost first. All are return addresses except the one at
  // `interrupted`, which is the instruction the signal interrupted itself.
  std::vector<std::uintptr_t> pcs;
  int interrupted = -1;    // -1 when the interrupted frame is not known
  bool truncated = false;  // the stack was deeper than could be recorded
  // When the stack could not be taken but the thread sits in the kernel: the words
  // of its live stack (from its stack pointer up) that point into executable code,
  // as every return address does, innermost first, each once. Read through the
  // kernel, never directly. Stale values can be among them.
  bool scanned = false;
  std::vector<std::uintptr_t> code_words;
};

struct OsThread {
  long id = 0;
  std::string state;             // human-readable, see Thread::state
  std::string syscall;           // name of the system call in progress, "" when none
  std::uintptr_t syscall_pc = 0;     // user address where that call entered the kernel, 0 if unknown
  std::uintptr_t stack_pointer = 0;  // user stack pointer while in the kernel, 0 if unknown
  RawStack stack;
};

long CurrentThreadId();

// Every thread of the process, the caller included, in ascending id order, with
// id, state and system call; no stacks. Fails when threads cannot be enumerated.
base::Result<std::vector<OsThread>> ListOsThreads();

// Takes the stacks of `threads` (each gets its `stack` set), waiting at most
// `patience` for answers. The caller's own stack is taken directly. With
// `check_mask_first`, threads that block the signal are not sent it at all (it
// would stay queued on them): for threads seen blocking it before.
void CaptureStacks(std::span<OsThread* const> threads, std::chrono::microseconds patience,
                   bool check_mask_first = false);

// The capture signal, installing its handler on first use; 0 when none is free.
int CaptureSignal();

}  // namespace leakcheck::internal
