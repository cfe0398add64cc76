// leakcheck/leakcheck.h: makes sure that no thread started during a test run is left.
//
// The step after a run: with the run's result code, Check returns it unchanged or,
// when the run passed but threads are still alive, writes one report to standard
// error and returns 1.
//
//   void TestMain(runner::Main& m) {
//     (void)leakcheck::Prepare();  // before the run (see Prepare); Check reports its error
//     std::exit(leakcheck::Check(m.Run()));
//   }
//
// Find does the work and returns the report as an error, for tests of one's own:
//
//   leakcheck::Options options;
//   options.extra_ignores.push_back(leakcheck::IgnoreTopFunction("net::Poller::Loop"));
//   if (base::Error err = leakcheck::Find(options)) FAIL() << err.Message();
//
// How Find decides: with an attempt counter from 0, it lists the live threads (see
// threads.h), drops the caller, the threads alive before the run (see Prepare) and
// every thread an ignore rule matches, and passes when none is left. When the
// counter has reached `max_retries` it fails with the threads left by that
// listing; otherwise it sleeps RetryDelay(counter) and lists again. A listing in
// which threads ended while it read them (or which the process's thread count
// shows to have missed some) passes nothing: a thread that starts another just
// before it ends is always the one just gone. When the last listing is such a one,
// Find lists once more, and fails if that one is too. With the defaults: at most
// 21 listings and 20 sleeps (1 us doubling to 65.536 ms, then 100 ms three times:
// 431.071 ms at most), one more of each when threads churn at the end. The report
// comes from one listing, the last.
//
// A child process that shares this one's memory (started by clone with CLONE_VM
// but without CLONE_THREAD, or a vfork child that has neither called exec nor
// ended) runs the program's code in its memory as a thread does, but is missing
// from the thread listing: a listing whose threads all pass also looks for such
// children (and theirs that share it too) and counts each, unless a rule matches
// it, as a thread left, "thread <id> (a process of its own sharing this one's
// memory, <state>) at an unknown function:" without a stack. One alive when
// Prepare was first called is not the run's. Such a process is found by its
// parent: one started with CLONE_PARENT, or whose parent has ended, is another
// process's child and stays unseen. A child with memory of its own (fork,
// posix_spawn, system) is no thread, and the check does not look at it.
//
// Waiting for stacks adds little to the sleeps, however many threads do not
// answer the capture signal: each listing gives the threads it signals 500 us, and
// the check as a whole waits at most 15 ms more for slow ones (longer only while
// answers keep coming). A thread still silent is asked only once while it stays
// parked where it was: a later listing takes its answer, should it come, without
// waiting for it. Exiting threads are never signalled. A report entry without a
// stack says why. A thread waiting in a call that the kernel never resumes after
// a signal handler (pause, sleep, poll, epoll_wait, sigsuspend and the like), or
// running outside any call, is signalled in the last listing only: the signal
// would end its wait, and a thread that then returned would be gone from the next
// listing, its leak unseen. Such a thread, unless it blocks the signal, keeps the
// check going to its last listing even when a rule then ignores it; one caught
// on its way from another wait into such a call can still have it ended.
//
// The default rules (DefaultRules) keep the machinery of a test run out of reports:
// 1. threads of the test machinery parked between jobs (a worker of its pool
//    waiting for the next one; the runner itself starts no thread): marked by a
//    Parked object on their own stack, and waiting on a futex;
// 2. runtime threads that run none of the program's code and are parked in a system
//    call that waits (C library helpers such as the timer thread): no frame of the
//    program on the stack or, for a thread that blocks signals, no word of its live
//    stack that points into the program. A thread that a runtime is still starting
//    is in short calls that are no waits (mmap, sched_yield) and is not ignored. A
//    program thread blocked in a read, a sleep or a condition variable is reported,
//    and so is one whose start routine is anything but an internal function of
//    the C library, which starts its own helpers at such functions: one the C
//    library exports (pthread_create with pause or sleep as the routine), or
//    another library's (a std::thread whose call of the program's function an
//    optimiser turned into a jump, leaving no frame of the program). That takes
//    the thread's stack: one that blocks signals and runs only system code is
//    ignored, whatever it was started at;
// 3. sanitizer runtime threads (the ThreadSanitizer background thread, which blocks
//    every signal): no program code on the thread, parked as in 2, and its system
//    call issued by the sanitizer runtime itself (the kernel records where each
//    thread entered it) or a sanitizer function on its stack.
//
// A check that cannot look fails with an error that says what could not be read:
// no /proc, a listing that does not hold the calling thread, a thread whose state
// cannot be read for any reason other than its end (only "no such thread" and a
// zombie mean it has ended), or, in a process with children, /proc's process
// listing or whether a child shares the memory. It never passes without having looked. Under
// low resources it still looks: Prepare reserves descriptors and the symbolizer's
// stack before the run; a symbol library that cannot be loaded or runs out of
// memory gives raw addresses instead of names; a listing that runs out of memory
// is tried again like any other; and when not even the last one can be made, Find
// throws std::bad_alloc and Check writes a fixed line and fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "leakcheck/threads.h"

namespace leakcheck {

// A thread that an ignore rule matches is not a leak.
struct Rule {
  std::string description;  // for people: "top function ns::f"
  // Whether `matches` looks at the stack. Rules that do not are tried before any
  // stack is taken, so threads they settle are never interrupted.
  bool needs_stack = true;
  std::function<bool(const Thread&)> matches;
};

// Whether a demangled function name is `name`: equal to it, or `name` followed by a
// parameter or template argument list ("ns::f(int)", "ns::f<int>()"), which also
// covers lambdas defined inside ns::f, or by an ABI tag ("ns::f[abi:cxx11]()");
// also after the return type that a function template's name begins with ("void
// ns::f<int>()"). "ns::f" does not match "ns::fg()", nor "void g(ns::f<int>)";
// "ns::operator<" does not match "ns::operator<<(...)".
bool FunctionNameMatches(std::string_view function, std::string_view name);

Rule IgnoreTopFunction(std::string name);  // the function on top of the stack
Rule IgnoreAnyFunction(std::string name);  // any function on the stack
Rule IgnoreState(std::string prefix);      // a state text that begins with prefix
Rule IgnoreIf(std::string description, std::function<bool(const Thread&)> predicate);
// The threads alive now, other than the caller: for a check that runs where
// threads of the surroundings already exist. Each is known by its id and start
// time, so that a thread given the id of one that has ended is not ignored (short
// of an id given again within one clock tick of the first thread's start); the
// main thread, whose id no other thread gets while the process lives, by its id
// alone, in the process that made the rule only (not in a forked child).
Rule IgnoreCurrent();

// The three rules above, in that order.
std::vector<Rule> DefaultRules();

// Marks the calling thread, while the object lives, as a thread of the test
// machinery parked between jobs: default rule 1 ignores the thread while it waits
// on a futex, as a condition variable's wait does. Hold one around the wait for
// the next job and nothing else, or a thread left behind while it works could
// pass the check:
//
//   std::function<void()> Next(Queue& queue) {
//     const leakcheck::Parked parked;
//     return queue.WaitAndPop();  // the job runs after `parked` has gone
//   }
//
// Thread-safe; objects on one thread may nest.
class Parked {
 public:
  Parked();
  ~Parked();
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // Whether a Parked object lives on the thread with kernel id `thread_id` now.
  static bool IsParked(long thread_id);

 private:
  long thread_id_;
  Parked* next_ = nullptr;  // the list of every Parked alive, guarded by its lock
};

struct Options {
  int max_retries = 20;
  std::chrono::microseconds max_sleep{100'000};
  std::vector<Rule> extra_ignores;  // tried after the default rules
};

// The sleep after listing number `attempt` (from 0): 1 us << attempt, at most max_sleep.
std::chrono::microseconds RetryDelay(int attempt, std::chrono::microseconds max_sleep);

// Lists the live threads other than the caller's, retrying with the backoff above;
// an empty error when none is left after the ignore rules, otherwise an error whose
// message is the report: the line "unexpected threads found:", then the threads in
// one pair of square brackets, separated by single blanks, each as FormatThread
// writes it.
base::Error Find(const Options& options = {});

// Returns `code` unchanged when it is not 0: a failed run is not checked and nothing
// is written. Otherwise runs Find; when it fails, writes
// "leakcheck: Errors on successful test run: <report>\n" to standard error (with
// write(2), not stdio, whose lock a thread left behind may hold) and returns 1.
int Check(int code, const Options& options = {});

// Opens and reserves what a check needs (the thread listing's directory and a few
// descriptors, none of 0, 1 and 2; a stack for the symbolizer), kept for the life
// of the process. Called before a run, it lets a run that uses up its descriptors
// or memory still be checked; Find calls it too. The first call in a process also
// takes note of the threads alive then (started by static constructors or
// libraries, say), which Find and Check from then on ignore, as IgnoreCurrent
// would: the run did not start them. Later calls, which may come during the run,
// note nothing. Descriptors that a test closed,
// or whose numbers it opened again for files of its own, are opened anew, and the
// test's are left alone. The error is what Find would fail with. Thread-safe.
base::Error Prepare();

// Whether Find is running on some thread now, for crash reports. Async-signal-safe.
bool Checking();

}  // namespace leakcheck
