// runner/internal/exit_calls.h: exit, quick_exit, _exit, _Exit, the exec calls
// and daemon, made in the run's process, end the run with a report instead of
// ending or replacing the program unseen.
//
//   NoteRunThread();               // this thread and process run the tests
//   WatchExits();
//   SetExitingSession(&session);   // an exit call now ends `session`'s run
//   ... the tests run ...
//   SetExitingSession(nullptr);
//   WatchTheEnd();                 // the next exit is the program's own end
//   NoteVerdict(code);             // what the run gave
//
// or, where Main::Run gives a code without a run (bad options, a listing that
// standard output did not take):
//
//   NoteVerdictWithoutRun(code);
//
// During the run such a call reports the running test or example as failed, then
// the verdict, and ends the process with a status that does not read as success.
// After it, a call from the thread that ran it (or the process's main thread) is
// the program's own end, which keeps a failed verdict and fails when a test's
// handle was used after the run; one from any other thread is reported and fails.
// A process a test forked (or vforked) ends as it pleases.
//
// exit_calls.cc defines the program's own exit, quick_exit, _exit, _Exit, exec
// calls and daemon,
// which come before the C library's for every caller. A static library's member is
// linked only when something refers to it: Main::Run's calls of the functions
// below are what bring those definitions into every program that runs tests.
//
// Internal to the runner.
#pragma once

#include <optional>
#include <string_view>

namespace runner::internal {

class Session;

// Notes the calling thread and its process as the run's.
void NoteRunThread();

// Registers the exit handlers, once per process.
void WatchExits();

// The session whose run an exit call ends; null outside a run. Blocks for good
// once a call is ending the program.
void SetExitingSession(Session* session);

// Registers the handler once more after a run, above the handlers its tests left.
void WatchTheEnd();

// A test's handle was used after the run gave its verdict: the program's own end
// must not be a success.
void NoteUsedAfterRun();
// Then, once that use is reported: where the program's own end has begun with a
// status reading as success (the use came from an exit handler or a static
// destructor), ends the process at once with 1.
void EndIfEndingWithSuccess();

// A run gave `code`. After a run that did not pass, the program's own end with a
// status reading as success ends with the first such run's code instead: a later
// run that passes, or a hook that exits with 0, does not undo a failure.
void NoteVerdict(int code);

// Main::Run gave `code` without running anything. Where that is a failure, this
// thread and process are noted and the ends watched as for a run, so that the
// program's own end keeps `code` as NoteVerdict's: a hook that ignores a 2 for a
// typo in -test.run must not end a job that ran nothing with 0.
void NoteVerdictWithoutRun(int code);

// The status the program ends with after an unexpected exit(status): its own, or 2
// where it would read as success (exit(256) ends with 0) or is not known
// (quick_exit).
int StatusAfterExit(std::optional<int> status);

// The runner's own ends of the process, which the program's _exit and _Exit would
// take for a test's: EndProcess as the C library's _exit, through a sanitizer's
// handling of it where there is one (its exit-time checks, its exit code when it
// reported and `status` is 0); EndProcessNow as the C library's _Exit, which no
// sanitizer handles (nothing flushed, no lock taken). Both are safe in a signal
// handler.
[[noreturn]] void EndProcess(int status);
[[noreturn]] void EndProcessNow(int status);

// ---- Defined in runner.cc ----

// Ends `session`'s run for the call of exit named by `call` ("exit(3)",
// "quick_exit"), with the status that call gave when it is known.
[[noreturn]] void EndRunWithExit(Session& session, std::string_view call, std::optional<int> status);

}  // namespace runner::internal
