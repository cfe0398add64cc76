// runner/internal/output.h: the runner's reports on standard output and error.
//
//   ReserveStandardStreams();  // at the start of a run
//   ForgetWriteFailure();
//   Emit(ResultLine(0, Verdict::kFail, "TestFmt", 0.01));
//   {
//     const auto lock = LockOutput();    // together with what the same lock guards
//     EmitLocked(ContLine("TestFmt") + text);
//   }
//   EmitError("testing: warning: no tests to run\n");
//   if (ReportedWriteFailure("hushval.test")) status = 2;
//
// Each report goes out as it is made, in one piece under one lock, and is flushed
// at once, so that reports from several threads do not interleave and a crash
// loses none already made; what the tests wrote to std::cout goes out before it.
// The first error in writing to standard output is kept until ForgetWriteFailure:
// a report that could not be written is no verdict. None of this may be called
// from a signal handler (see raw_writer.h).
//
// Internal to the runner.
#pragma once

#include <mutex>
#include <string_view>

namespace runner::internal {

// Writes `text` to standard output.
void Emit(std::string_view text);

// The lock Emit takes; EmitLocked is Emit for a caller that holds it.
[[nodiscard]] std::unique_lock<std::mutex> LockOutput();
void EmitLocked(std::string_view text);

// Writes `text` to standard error. A failure there has nowhere to be reported.
void EmitError(std::string_view text);

// Emit and EmitError for the reports of the ends that do not wait for the tests'
// threads: where another thread holds the stream's lock (perhaps for good), `text`
// goes straight to the descriptor instead of waiting, and what that stream holds in
// its buffer never comes out. Otherwise the same bytes in the same order.
void EmitAtEnd(std::string_view text);
void EmitErrorAtEnd(std::string_view text);

// Call after the last report: when one could not be written, says so on standard
// error (as EmitErrorAtEnd), naming `program`, and returns true.
bool ReportedWriteFailure(std::string_view program);

// Clears the error kept for ReportedWriteFailure.
void ForgetWriteFailure();

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that nothing
// opened later lands there and is taken for a standard stream (a test's file
// receiving the reports, say). The modes keep what the closed descriptor did:
// reading fd 0, writing fd 1 or 2, fails with EBADF.
void ReserveStandardStreams();

}  // namespace runner::internal
