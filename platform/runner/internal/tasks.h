// runner/internal/tasks.h: running a piece of work on a task thread of its own.
//
//   Tasks tasks;
//   if (base::Error err = tasks.Run([&] { RunTest(test); })) Report(err);
//   ...
//   tasks.Close();  // no task thread is left once this returns
//
// This is the only place where the runner starts test threads. Each Run starts a
// thread and joins it; a pool of idle task threads can take its place here without
// any change to the callers, which is why Close exists.
//
// Internal to the runner.
#pragma once

#include <functional>

#include "base/error.h"

namespace runner::internal {

class Tasks {
 public:
  Tasks() = default;
  ~Tasks() { Close(); }
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `body` on a task thread and returns once it has returned. `body` must not
  // let an exception escape. Tasks may nest: a body may call Run again. When no
  // thread can be started, `body` does not run and the error says why.
  base::Error Run(const std::function<void()>& body);

  // Ends every task thread. Safe to call more than once.
  void Close() {}
};

}  // namespace runner::internal
