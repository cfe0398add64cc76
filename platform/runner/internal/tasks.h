// runner/internal/tasks.h: running a piece of work on a task thread of its own.
//
//   Tasks tasks;
//   if (base::Error err = tasks.Run([&] { RunTest(test); })) Report(err);
//   ...
//   tasks.Close();  // no task thread is left once this returns
//
// This is the only place where the runner starts threads for tests and subtests,
// and for collecting an example's output. Each Run hands its body to a thread of a
// pool and waits for it to return, so a test and each of its subtests still run on
// a thread other than their caller's, and a body can be unwound to its top
// (FailNow) without touching the caller. A thread is never running two bodies at
// once; a body that calls Run (a subtest) waits while another pooled thread runs
// the inner body, and the pool grows to the deepest nesting.
//
// Why a pool: starting and joining a thread costs 60-120 us here, and so does
// waking a sleeping one, while an empty subtest should cost a few microseconds. A
// body handed over to a thread that is still spinning after its last body starts
// at once, and a caller spinning for a short body sees it end at once; both spin
// for a bounded time only (about 50 us) and then sleep on a condition variable, so
// an idle pool burns no CPU. A spinner yields the processor between rounds, so that
// a partner queued behind it on the same processor is not held off. On a machine
// with one processor they do not spin at all.
//
// What bodies may notice: a pooled thread runs many bodies one after another, so
// its thread id and its thread_local variables carry over from one body to the
// next.
//
// Internal to the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace runner::internal {

class Tasks {
 public:
  Tasks();
  ~Tasks();  // closes
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `body` on a task thread and returns once it has returned. `body` must not
  // let an exception escape. Tasks may nest: a body may call Run again, and Run may
  // be called from several threads at once. When no thread can be started, `body`
  // does not run and the error says why.
  base::Error Run(const std::function<void()>& body);

  struct Worker;  // one pooled thread

  // A body started by Start, to be waited for exactly once.
  struct Running {
    Worker* worker = nullptr;
    std::uint32_t ticket = 0;
  };

  // Run in two halves, for a body that works while its caller goes on: Start hands
  // `body` to a task thread and returns at once; Wait returns once it has ended.
  // `body` must stay alive until then.
  base::Result<Running> Start(const std::function<void()>& body);
  void Wait(const Running& running);

  // Ends every task thread and waits for them. Call it when no Run is in progress
  // and every started body has been waited for; Run may be used again afterwards.
  // Safe to call more than once.
  void Close();

  // The number of task threads alive now, idle or busy.
  std::size_t ThreadCount();

 private:
  Worker* PopIdle(std::uint32_t& ticket);
  void Work(Worker& worker, const std::function<void()>* body);

  std::mutex mu_;                                  // guards the two lists
  std::vector<std::unique_ptr<Worker>> workers_;   // every thread of the pool
  std::vector<Worker*> idle_;                      // those waiting for a body, last finished on top
};

// The two places where the pool's threads wait. Their names are a contract with
// the leak checker, whose default rules ignore a thread with
// runner::internal::WaitForTask on its stack while it waits on a futex (as a
// condition variable's wait does): a pooled
// thread parked until its next body (returns that body, or null when the pool
// closes), and a caller of Run waiting for its body to end (`ticket` is the
// worker's count of finished bodies when the body was handed over).
const std::function<void()>* WaitForTask(Tasks::Worker& worker);
void WaitForTask(Tasks::Worker& worker, std::uint32_t ticket);

}  // namespace runner::internal
