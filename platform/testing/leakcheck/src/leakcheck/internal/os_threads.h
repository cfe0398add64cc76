// leakcheck/internal/os_threads.h: what the operating system can tell about threads.
//
//   auto [threads, err] = ListOsThreads();  // id, state and system call of each
//   std::vector<OsThread*> asked;
//   for (OsThread& thread : threads) asked.push_back(&thread);
//   CaptureStacks(asked, std::chrono::milliseconds(100));  // sets each one's `stack`
//   if (threads[0].stack.capture == Capture::kTaken) Use(threads[0].stack.pcs);
//
// The only part of the layer that knows the platform: enumerating threads, reading
// their state, and taking raw stacks (return addresses) by signal. Everything else
// (symbols, rules, reports) is built on these plain records. On Linux,
// threads_linux.cc lists the threads from /proc and capture_linux.cc takes their
// stacks by signal; another platform provides its own files.
//
// Only "gone" means gone: a thread whose files cannot be read for another reason
// makes the listing fail, never disappear from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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
  kNoAnswer,       // the signal was sent, no answer came in time (see `waited`)
  kNoSignal,       // no capture signal could be used (none free, handler replaced, no room to record)
  kExiting,        // the thread is exiting: it was not signalled
  kDeferred,       // in a wait the signal would end, or running: not asked before the last listing
  kGone,           // the thread ended while it was being described
};

struct RawStack {
  Capture capture = Capture::kNotTried;
  // Code addresses, innermost first. All are return addresses except the one at
  // `interrupted`, which is the instruction the signal interrupted itself.
  std::vector<std::uintptr_t> pcs;
  int interrupted = -1;                 // -1 when the interrupted frame is not known
  bool truncated = false;               // the stack was deeper than could be recorded
  std::chrono::microseconds waited{0};  // for kNoAnswer: since the signal was sent
  // When the stack could not be taken but the thread sits in the kernel: the words
  // of its live stack (from its stack pointer up) that point into executable code,
  // as every return address does, innermost first, each once. Read through the
  // kernel, never directly. Stale values can be among them.
  bool scanned = false;
  std::vector<std::uintptr_t> code_words;
};

struct OsThread {
  long id = 0;
  std::string state;                 // human-readable, see Thread::state
  std::string syscall;               // name of the system call in progress, "" when none
  std::uintptr_t syscall_pc = 0;     // user address where that call entered the kernel, 0 if unknown
  std::uintptr_t stack_pointer = 0;  // user stack pointer while in the kernel, 0 if unknown
  bool exiting = false;              // on its way out: never signalled
  RawStack stack;
};

long CurrentThreadId();

// Opens what listing needs while the process still has descriptors to spare: the
// task directory and a small reserve of descriptors, both kept for the life of the
// process (never descriptors 0, 1 or 2). Listings do this on first use; calling it
// early lets a program that later uses up its descriptors still be listed.
base::Error PrepareListing();

// While one lives, a reserve descriptor is given back to the process, for code
// that opens files of its own (the symbolizer); it is taken back afterwards when
// it can be.
class LentDescriptor {
 public:
  LentDescriptor();
  ~LentDescriptor();
  LentDescriptor(const LentDescriptor&) = delete;
  LentDescriptor& operator=(const LentDescriptor&) = delete;
};

// Every thread of the process, the caller included, in ascending id order, with
// id, state and system call; no stacks. Threads that have ended (zombies
// included) are left out. Fails when the threads cannot be enumerated, when one
// thread's state cannot be read for a reason other than its end, and when the
// listing does not hold the calling thread. With `ended`, adds the threads the
// task directory held that had ended when their files were read (the process's
// main thread, which stays a zombie while others run, aside) and those the process
// counted after the listing beyond the directory's entries (its walk can miss a
// thread that starts as another ends).
base::Result<std::vector<OsThread>> ListOsThreads(int* ended = nullptr);

// What one check keeps between its listings, so that a thread is not asked again
// and again: requests a thread has not answered yet stay armed, and a later
// listing collects the answer without signalling again, while the thread is still
// parked where it was asked; threads that blocked the signal are not signalled
// while they still block it; the scan of a parked thread's stack is reused while
// it stays parked at the same place. Destroying it withdraws what is outstanding.
class CaptureMemory {
 public:
  CaptureMemory();
  ~CaptureMemory();
  CaptureMemory(const CaptureMemory&) = delete;
  CaptureMemory& operator=(const CaptureMemory&) = delete;

  struct State;

 private:
  friend State& StateOf(CaptureMemory& memory);
  std::unique_ptr<State> state_;
};

// How long every signalled thread gets to answer before a listing looks at those
// that have not.
constexpr std::chrono::microseconds kFirstLook{500};

// Takes the stacks of `threads` (each gets its `stack` set). Exiting threads are
// not signalled. Every signalled thread gets up to kFirstLook (at most `patience`) to
// answer; those that block the signal or have ended are then settled, and the
// rest are waited for until `patience` has passed since the signals were sent, or
// longer while answers keep coming (up to a second), but not once none has come
// for 10 ms.
// With `memory`, threads still silent then stay asked (see CaptureMemory), and
// threads asked in an earlier listing are not waited for again. The caller's own
// stack is taken directly. Returns how long it waited beyond the first look.
// With `last_listing` false, a thread that would take the signal while it waits
// in a call that the kernel never resumes after a handler (pause, sleep, poll), or
// while it runs outside any call (it may be entering one), is not signalled but
// left kDeferred: the signal would end its wait, and a thread that then returns
// would be gone from the next listing, its leak unseen.
std::chrono::microseconds CaptureStacks(std::span<OsThread* const> threads, std::chrono::microseconds patience,
                                        CaptureMemory* memory = nullptr, bool last_listing = true);

// The capture signal, installing its handler on first use; 0 when none is free.
int CaptureSignal();

}  // namespace leakcheck::internal
