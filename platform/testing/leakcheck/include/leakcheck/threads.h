// leakcheck/threads.h: the live threads of this process, each with its state and stack.
//
// A snapshot of every thread: its kernel id, what it is doing ("waiting on a futex",
// "in system call read", ...) and, on request, its stack as demangled functions
// with file:line where debug information has them.
//
//   auto [threads, err] = leakcheck::ListThreads({.include_caller = true});
//   for (const leakcheck::Thread& t : threads)                  // e.g. a timeout dump
//     std::fputs(leakcheck::FormatThread(t).c_str(), stderr);
//
// Contract:
// - A stack is taken by a real-time signal sent to that one thread, whose handler
//   only records return addresses; the lister waits up to `answer_timeout` (longer,
//   up to a second, only while answers keep coming). A thread that blocks the
//   signal, is exiting (never signalled) or does not answer in time is listed with
//   `stack_available == false` and a note in `stack` saying why. The lister never
//   hangs on a thread and a late answer never writes into reused memory.
// - The signal is the highest real-time signal that had no handler when the first
//   stack was taken; its handler is installed once and stays. No other handler is
//   touched.
// - Taking a stack interrupts the thread for a few microseconds. Interrupted system
//   calls are restarted where the kernel allows; calls that never restart (poll,
//   nanosleep, ...) return EINTR, which well-written code already retries.
// - Under ThreadSanitizer a signal waits until its thread leaves a call that the
//   runtime does not count as blocking (read, for one): such a thread's stack is
//   unavailable while it sits there.
// - A thread that ends while it is being described is left out: only threads alive
//   at the time of the listing appear. Listing is linear in the number of threads.
// - Thread-safe; listings from two threads at once are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace leakcheck {

// One function on a stack. Inlined calls are frames of their own.
struct Frame {
  std::string function;       // demangled name; "??" when no symbol covers the address
  std::string file;           // source file, "" when unknown
  int line = 0;               // 0 when unknown
  std::string binary;         // path of the executable or shared library holding the code
  std::uintptr_t offset = 0;  // address relative to the start of that binary
  // The program's own code: not a system library (under /lib, /usr/lib, ...) and
  // not a sanitizer runtime. Frames of a thread that runs none of it have false.
  bool program_code = false;
};

// One live thread, as a listing sees it.
struct Thread {
  long id = 0;          // kernel thread id
  std::string state;    // "running", "sleeping", "waiting on a futex", "in system call read", ...
  std::string syscall;  // name of the system call in progress ("futex", "read"), "" when none
  // Where the system call in progress was issued, from the kernel's record: known
  // even when the stack is not. Empty function and binary when not in a call.
  Frame syscall_site;
  std::string top_function;            // innermost frame's function; "" when the stack is unavailable
  std::vector<std::string> functions;  // every function on the stack, innermost first
  std::vector<Frame> frames;           // the same frames with their positions
  // One frame a line pair: "function\n\tfile:line\n", or "function\n\t+0xoffset binary\n"
  // without line information. When the stack is unavailable, a line saying why and,
  // for a thread parked in the kernel, the functions that words of its live stack
  // point into (a guide, not a verified call chain).
  std::string stack;
  bool stack_available = false;
  bool stack_truncated = false;  // deeper than could be recorded: the outer frames are missing
  // Whether the program's own code may be on this thread: a frame of it on the
  // stack or, when the stack is unavailable, a word of the thread's live stack that
  // points into it (every return address would). False only when checked and none
  // was found, so a thread that blocks signals can still be known to run only
  // system code; never for one that did not answer in time, whose stack alone
  // shows the routine it was started at.
  bool may_run_program_code = true;
};

struct ListOptions {
  bool stacks = true;                                 // take each thread's stack (otherwise id and state only)
  bool include_caller = false;                        // list the calling thread too
  std::chrono::microseconds answer_timeout{100'000};  // how long to wait for a stack
};

// Every live thread of the process (the caller only when asked), in ascending id
// order. Fails when the threads cannot be enumerated (no /proc, a listing without
// the caller) or one thread's state cannot be read for a reason other than its end.
base::Result<std::vector<Thread>> ListThreads(const ListOptions& options = {});

// One thread by kernel id, with its stack; the caller's own id works too. Fails
// when no such thread is alive.
base::Result<Thread> DescribeThread(long id, std::chrono::microseconds answer_timeout = std::chrono::milliseconds(100));

// The kernel id of the calling thread.
long CurrentThreadId();

// One thread as text: "thread <id> (<state>) at <top function>:\n" and its stack.
std::string FormatThread(const Thread& thread);

// The frames at one code address of this process, as the stacks above show them:
// the innermost inlined call first, the function that holds them last; never
// empty. `address` must lie inside an instruction (a return address minus one).
// Each address is resolved once; the reference stays valid for the life of the
// process. Thread-safe, not async-signal-safe.
const std::vector<Frame>& FramesAt(std::uintptr_t address);

}  // namespace leakcheck
