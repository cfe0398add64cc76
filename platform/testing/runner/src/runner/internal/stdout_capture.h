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
// again by Stop, and the capture's own descriptor is never 0, 1 or 2. Start and
// Stop flush std::cout and C's stdout, so that text written before the capture
// stays out of it and text written during it is not left in a buffer. While the
// capture is active fd 1 is a file in memory (memfd_create), which takes any
// amount of output with nobody reading, so a writer never waits and nothing has
// to run beside the captured code; Stop puts standard output back, and a
// short-lived collector task, run on `tasks`, reads what the file holds. A writer
// that holds on to the file (a child process still running, say) delays nothing:
// what it writes after Stop is dropped with the file.
//
// The destructor stops an active capture, so unwinding out of the captured code
// restores standard output as well. One capture at a time; not thread-safe, except
// for TakeForReport.
//
// TakeForReport is for a crash or timeout report, from a signal handler on any
// thread: with no lock and no allocation it ends the capture and gives what was
// written so far, that still in C's stdout buffer included (a child process made
// with _Fork flushes it into the file: the crash may have left the buffer in any
// state, and only the child's copy is risked; the child is given 2 s). It puts
// standard output back and maps the file. After it, Stop never returns: the report
// ends the process.
//
// Internal to the runner.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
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

  // The captured code closed the capture's descriptors or opened files of its own
  // on their numbers. Without the saved standard output, fd 1 is then left so that
  // writing fails (reports are lost, not sent into the capture's file); without
  // the capture's file, Stop returns "". The numbers are left alone either way.
  bool StdoutLost() const { return stdout_lost_; }
  bool FileLost() const { return file_lost_; }

  struct Taken {
    bool taken = false;     // the capture was active, and is ended now
    bool complete = false;  // `text` holds everything written until now (false: the file could not be read)
    std::string_view text;  // valid until the process ends
  };
  Taken TakeForReport();

 private:
  void Restore();  // puts fd 1 back as it was before Start

  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId&) const = default;
  };
  static FileId IdOf(int fd);
  // Whether `fd` still refers to the file `id`; if not, lets go of it unclosed.
  // `st` gets what the look at `fd` found, its size included, for a caller that
  // needs more of the file than its identity.
  static bool Kept(base::Fd& fd, FileId id, struct stat& st);
  static bool Kept(base::Fd& fd, FileId id) {
    struct stat st {};
    return Kept(fd, id, st);
  }
  void LoseStdout();

  // Who ends an active capture: Stop or TakeForReport, whichever comes first.
  enum State { kIdle, kActive, kEnding };
  std::atomic<int> state_{kIdle};
  base::Fd saved_stdout_;  // the real standard output while captured; none when fd 1 was closed
  base::Fd file_;          // what fd 1 writes to while captured
  FileId saved_id_;
  FileId file_id_;
  bool stdout_lost_ = false;
  bool file_lost_ = false;
  Tasks& tasks_;
};

}  // namespace runner::internal
