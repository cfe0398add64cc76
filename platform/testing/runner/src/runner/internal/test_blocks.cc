/*
 * Turns a tree of test records into report text, and closes the tree when a run ends early. Both
 * writers walk a record the same way: its log first, then the list of started subtests, leaving
 * out those the log has covered. They keep a record's lock while they go into its subtests, so
 * locks are taken from parent to child, as in EndSubtest. FailRunning lets go of each lock before
 * it goes deeper.
 */
#include "runner/internal/test_blocks.h"

#include <mutex>
#include <vector>

#include "runner/internal/report.h"

namespace runner::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the lock back before AppendBlock takes it again, as the mutex is not recursive. The answer
// stays true meanwhile: the caller holds the parent's lock, which EndSubtest needs to set the
// flag.
bool InParentsLog(const T::State& test) {
  const std::lock_guard lock(test.mu);
  return test.in_parents_log;
}

// WriteRawBlock, where `unless_logged` leaves out a test whose block is in its
// parent's log (written from there).
void WriteRawBlock(RawWriter& out, const T::State& test, Clock::time_point now, bool verbose, bool unless_logged) {
  std::unique_lock lock(test.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    out.ResultLine(test.depth, Verdict::kFail, test.name, 0);
    out.Blanks(4 * (test.depth + 1));
    out.Text("(what it recorded cannot be read: its lock is held)\n");
    return;
  }
  if (unless_logged && test.in_parents_log) return;
  const bool running = !test.finished;
  if (!running && !test.failed && !verbose) return;
  const Verdict verdict = running || test.failed ? Verdict::kFail : test.skipped ? Verdict::kSkip : Verdict::kPass;
  const bool started = test.start != Clock::time_point();
  // A start still at the clock's zero point means that no start was noted, so the time shown is 0,
  // not the clock's whole reading.
  const double seconds = !running  ? test.seconds
                         : started ? std::chrono::duration<double>(now - test.start).count()
                                   : 0;
  out.ResultLine(test.depth, verdict, test.name, seconds);
  for (const T::State::LogEntry* entry = test.log_first; entry != nullptr; entry = entry->next) {
    if (entry->subtest != nullptr) {
      // Passes false because a logged subtest has in_parents_log set and would otherwise be left
      // out here too.
      WriteRawBlock(out, *entry->subtest, now, verbose, false);
    } else {
      out.MessageLines(test.depth, static_cast<const T::State::LoggedMessage*>(entry)->message);
    }
  }
  for (const T::State* subtest = test.FirstSubtestLocked(); subtest != nullptr; subtest = subtest->next_started) {
    WriteRawBlock(out, *subtest, now, verbose, /*unless_logged=*/true);
  }
}

}  // namespace

void AppendBlock(std::string& out, const T::State& test, bool verbose) {
  const std::lock_guard lock(test.mu);
  if (!test.failed && !verbose) return;
  const Verdict verdict = test.failed ? Verdict::kFail : test.skipped ? Verdict::kSkip : Verdict::kPass;
  out += ResultLine(test.depth, verdict, test.name, test.seconds);
  for (const T::State::LogEntry* entry = test.log_first; entry != nullptr; entry = entry->next) {
    if (entry->subtest != nullptr) {
      AppendBlock(out, *entry->subtest, verbose);
    } else {
      out += MessageLines(test.depth, static_cast<const T::State::LoggedMessage*>(entry)->message);
    }
  }
  for (const T::State* subtest = test.FirstSubtestLocked(); subtest != nullptr; subtest = subtest->next_started) {
    if (!InParentsLog(*subtest)) AppendBlock(out, *subtest, verbose);
  }
}

void WriteRawBlock(RawWriter& out, const T::State& test, Clock::time_point now, bool verbose) {
  WriteRawBlock(out, test, now, verbose, /*unless_logged=*/false);
}

const T::State* FailRunning(T::State& test, Clock::time_point now) {
  const T::State* innermost = nullptr;
  std::vector<T::State*> subtests;
  {
    const std::lock_guard lock(test.mu);
    if (!test.finished) {
      // Once `finished` is set under the lock, AddSubtest refuses new subtests, so the list
      // gathered below is complete.
      test.failed = test.finished = true;
      if (test.start != Clock::time_point()) {
        test.seconds = std::chrono::duration<double>(now - test.start).count();
      }
      innermost = &test;
    }
    for (T::State* subtest = test.FirstSubtestLocked(); subtest != nullptr; subtest = subtest->next_started) {
      subtests.push_back(subtest);
    }
  }
  for (T::State* subtest : subtests) {
    const T::State* inner = FailRunning(*subtest, now);
    // On equal depth the later started one wins: with the test at depth 0 and two running subtests
    // at depth 1, the second is returned.
    if (inner != nullptr && (innermost == nullptr || inner->depth >= innermost->depth)) innermost = inner;
  }
  return innermost;
}

}  // namespace runner::internal
