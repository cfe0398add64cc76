// runner/internal/stdout_capture.h: collecting what a piece of code writes to
// standard output.
//
//   StdoutCapture capture(tasks);
//   if (base::Error err = capture.Start()) return err;
//   RunExample();                          // printf, std::cout, write(1, ...) alike
//   std::string printed = capture.Stop();  // standard output is back where it was
//
// The capture works on file descriptor 1, so every way of writing is caught, and
// whatever descriptors 0, 1 and 2 are: a closed fd 1 is captured as well and closed
// again by Stop, and the capture's own descriptors are never 0, 1 or 2. Start
// and Stop flush std::cout and C's stdout, so that text written before the capture
// stays out of it and text written during it is not left in a buffer. While the
// capture is active a short-lived collector task, launched on `tasks`, empties the
// pipe, so a large output cannot block the writer. Stop takes the rest of what has
// been written itself and tells the collector to end, without waiting for it (it
// ends on its own, and Tasks::Close waits for it); so it never waits for a writer
// that holds on to the pipe (a child process still running, say) either.
//
// The destructor stops an active capture, so unwinding out of the captured code
// restores standard output as well. One capture at a time; not thread-safe, except
// for TakeForReport.
//
// TakeForReport is for a crash or timeout report, from a signal handler on any
// thread: with no lock and no allocation it ends the capture and gives what was
// written so far, that still in C's stdout buffer included (a child process made
// with _Fork flushes it into the pipe: the crash may have left the buffer in any
// state, and only the child's copy is risked). It puts standard output back, then
// waits for the collector to take the rest of the pipe. Best effort: each of the
// two waits gives up after 2 s (a child process of the captured code that holds
// the pipe open, say), and the text is then what the collector has taken so far.
// After it, Stop never returns: the report ends the process.
//
// Internal to the runner.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "runner/internal/tasks.h"

namespace runner::internal {

class StdoutCapture {
 public:
  explicit StdoutCapture(Tasks& tasks) : tasks_(tasks) {}
  ~StdoutCapture() { Stop(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Sends standard output to the capture. On an error nothing has changed.
  base::Error Start();

  // Restores standard output and returns everything written since Start; "" when
  // no capture is active.
  std::string Stop();

  bool Active() const { return state_.load() == kActive; }

  struct Taken {
    bool taken = false;     // the capture was active, and is ended now
    bool complete = false;  // `text` holds everything written until now, not only the start of it
    std::string_view text;  // valid until the process ends
  };
  Taken TakeForReport();

 private:
  struct Collected;  // what the collector and Stop share

  void Restore();  // puts fd 1 back as it was before Start

  // Who ends an active capture: Stop or TakeForReport, whichever comes first.
  enum State { kIdle, kActive, kEnding };
  std::atomic<int> state_{kIdle};
  base::Fd saved_stdout_;  // the real standard output while captured; none when fd 1 was closed
  base::Fd stop_write_;    // closed to tell the collector to end
  Tasks& tasks_;
  std::shared_ptr<Collected> collected_;
};

}  // namespace runner::internal
