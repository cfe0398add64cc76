// runner/internal/test_blocks.h: a test's block of the report, made from its record
// and those of its subtests.
//
//   std::string block;
//   AppendBlock(block, test, verbose);         // "--- FAIL: TestFmt (0.01s)\n    fmt_test.cc:12: bad\n..."
//   WriteRawBlock(out, test, now, verbose);    // the same from a crash or timeout handler
//   const T::State* innermost = FailRunning(test, now);  // a run that ends at once
//
// A block is the test's result line, then its messages and its subtests' blocks in
// the order they happened, then the blocks of subtests that never ended (when the
// run ends early). A test that passed or was skipped shows only in verbose mode,
// whose messages have been printed already. Each record is read under its lock.
//
// WriteRawBlock may interrupt anything, so it writes with write(2) alone and takes
// no lock it could wait for: a test still running shows as failed, with how long
// it has run, and what a test recorded shows unless its lock is held right now (by
// the code interrupted, say).
//
// Internal to the runner.
#pragma once

#include <chrono>
#include <string>

#include "runner/internal/raw_writer.h"
#include "runner/internal/test_state.h"

namespace runner::internal {

void AppendBlock(std::string& out, const T::State& test, bool verbose);

void WriteRawBlock(RawWriter& out, const T::State& test, std::chrono::steady_clock::time_point now, bool verbose);

// Marks every test in `test`'s tree that is still running as failed and ended, as
// of `now`; returns the innermost of them, or null when none was running.
const T::State* FailRunning(T::State& test, std::chrono::steady_clock::time_point now);

}  // namespace runner::internal
