// runner/internal/tasks.h: running a piece of work on a task of its own.
//
//   Tasks tasks;
//   if (base::Error err = tasks.Run([&] { RunTest(test); })) Report(err);
//   ...
//   tasks.Close();  // no task is left once this returns
//
// This is the only place where the runner makes tasks: for tests, subtests and the
// collector of an example's output. It starts no thread.
//
// Run gives its body a task of its own: a stack of its own, switched to and from
// in user space on the calling thread, so that a body can be unwound to its top
// (FailNow) without touching its caller, at about the cost of a function call. The
// caller is suspended until the body returns; a body that calls Run (a subtest)
// is suspended in turn while the inner one runs. Tasks nest strictly: the task
// that runs on a thread is always the innermost, and it is never moved to another
// thread. Stacks are as large as a thread's default stack, with a guard page
// below, and are kept for reuse until Close.
//
// What bodies may notice: a body runs on the thread that called Run, so it sees
// that thread's id and its thread_local variables, the same as its caller and as
// every earlier body run from that thread.
//
// Internal to the runner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace runner::internal {

class Tasks {
 public:
  Tasks();
  ~Tasks();  // closes
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `body` on a task of its own and returns once it has returned. `body` must
  // not let an exception escape (the program would end). Tasks may nest, and Run
  // may be called from several threads at once. When no stack can be had, `body`
  // does not run and the error says why.
  base::Error Run(const std::function<void()>& body);

  // Waits for the bodies that other threads run through Run at this moment, then
  // frees the stacks. Call it when the calling thread runs no body; the Tasks may
  // be used again afterwards. Safe to call more than once.
  void Close();

  // The same wait, with the stacks kept for reuse until Close or the destructor.
  void WaitForBodies();

  // For the report of a hung run: calls `visit` once for each task that waits on
  // the calling thread for the task inside it to end (the callers of Run, the
  // thread's own stack last), innermost first. `visit` runs on top of that task's
  // stack, as if called where it waits, so that a stack taken inside shows the
  // task's own frames. The sanitizers are not told of these switches, and a
  // visited task must never be resumed: call it only on the way to ending the
  // process. Meant for a signal handler that interrupted a task on this thread.
  static void VisitSuspended(const std::function<void()>& visit);

  // The number of stacks made so far and not yet freed: the deepest nesting seen,
  // summed over the threads that called Run at once.
  std::size_t StackCount();

  struct Stacks;  // the stacks kept for reuse

 private:
  std::unique_ptr<Stacks> stacks_;
  std::atomic<int> running_{0};  // bodies inside Run now
  std::atomic<bool> closing_{false};
  std::mutex running_mu_;
  std::condition_variable none_running_;
};

}  // namespace runner::internal
