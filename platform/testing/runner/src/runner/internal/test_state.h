// runner/internal/test_state.h: the record of one test or subtest (T::State): its
// handle, its outcome, what it recorded and its subtests.
//
//   Arena memory;
//   T::State* test = T::State::Make(memory, session, "TestFmt");
//   bool ended = false;
//   T::State* subtest = test->AddSubtest("opaque", nullptr, ended);  // "TestFmt/opaque"
//   // ... its body runs, recording through subtest->handle; then it is marked
//   // finished, under its mu, once its own subtests have ended ...
//   const bool passed = test->EndSubtest(*subtest);  // its block goes in the test's log
//   test->~State();  // `memory` frees the record itself
//
// A record is owned by the session (a top-level test) or its parent, and kept
// until the run ends, so that a handle used too late is still valid memory and the
// misuse can be reported. Records are cut from an arena, each with its full name
// just behind it (see Make). The RunningTest part, its full name and its body's
// start, is what crash and timeout reports show. The flags and what comes after
// `mu` are guarded by it; a test does not end while a subtest it started runs.
//
// Internal to the runner.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/internal/arena.h"
#include "runner/internal/names.h"
#include "runner/internal/report.h"
#include "runner/internal/running.h"
#include "runner/runner.h"

namespace runner {
namespace internal {
class Session;
}  // namespace internal

struct T::State : internal::RunningTest {
  // The record of the top-level test `full_name`, cut from `memory`, which frees it;
  // destroy it with ~State. Subtests are made by AddSubtest.
  static State* Make(internal::Arena& memory, internal::Session& owner, std::string_view full_name) {
    void* record = memory.Allocate(sizeof(State) + full_name.size(), alignof(State));
    char* text = static_cast<char*>(record) + sizeof(State);
    full_name.copy(text, full_name.size());
    return new (record) State(owner, {text, full_name.size()}, nullptr);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    if (!logged_messages) return;  // the log holds the subtests' entries alone, which their records own
    for (LogEntry* entry = log_first; entry != nullptr;) {
      LogEntry* const next = entry->next;
      if (entry->subtest == nullptr) delete static_cast<LoggedMessage*>(entry);
      entry = next;
    }
  }

  internal::Session& session;
  // Where the parent called Run: the return address into its caller, for Helper's
  // search. The whole stack is kept, in extras, only once helpers are in use.
  std::uintptr_t creator = 0;
  State* const parent;  // null for a top-level test
  T handle{this};
  const int depth;  // 0 for a top-level test

  // What only some tests use, made on first use so that a plain subtest pays
  // nothing for it.
  // A function given to Cleanup, with the stack of that call for Helper's search
  // (as far as it was kept: see Session::NoteCreator).
  struct CleanupEntry {
    std::function<void()> fn;
    std::vector<std::uintptr_t> registered;
  };

  struct Extras {
    std::vector<CleanupEntry> cleanups;  // run last first
    // The `registered` of the cleanup that runs now; nothing while none runs.
    std::optional<std::vector<std::uintptr_t>> running_cleanup;
    std::string temp_root;  // made by the first TempDir
    int temp_dirs = 0;
    std::vector<std::uintptr_t> helpers;        // return addresses into the functions marked by Helper
    std::vector<std::uintptr_t> creator_stack;  // the parent's stack at Run, from `creator` outwards
    std::optional<std::string> name;            // for T::Name, made by its first call
  };

  // The subtests, made by the first call of Run.
  struct Children {
    // Their records, with their names: a table of subtests costs no allocation and
    // no free per record. Declared first, so that it outlives the records.
    internal::Arena memory;
    internal::UniqueNames names;
    State* first = nullptr;  // in the order they started, linked by next_started
    State* last = nullptr;
    int running = 0;  // started and not yet ended
    // One started from a thread of the test's may outlive the test's function: the
    // test ends when the last of them has.
    bool waiting = false;  // for `ended`
    std::condition_variable ended;
    // Set once a subtest owns memory beyond its record (subtests of its own, extras,
    // a message). Until then ending a record frees nothing and has no other effect,
    // so the arena takes them all back at once: a table of plain subtests is spared
    // a pass over every record.
    std::atomic<bool> records_own_memory{false};

    ~Children() {
      if (!records_own_memory.load(std::memory_order_relaxed)) return;
      for (State* subtest = first; subtest != nullptr;) {
        State* const next = subtest->next_started;
        subtest->~State();
        subtest = next;
      }
    }
  };

  // What the report shows under the test's result line, in the order it happened:
  // a message it recorded (held in quiet mode only: verbose mode prints it at once),
  // or the block of a subtest that has ended. A list, whose entry for a subtest is
  // part of the subtest's record: a table of subtests grows no array.
  struct LogEntry {
    LogEntry* next = nullptr;
    const State* subtest = nullptr;  // null for a message
  };
  struct LoggedMessage : LogEntry {
    explicit LoggedMessage(internal::Message recorded) : message(std::move(recorded)) {}
    internal::Message message;
  };

  // These flags and everything after mu are guarded by it.
  bool failed = false;
  bool skipped = false;
  bool finished = false;
  bool in_parents_log = false;   // the parent's log has this test's block
  bool logged_messages = false;  // the log holds a message
  mutable std::mutex mu;
  double seconds = 0;
  LogEntry* log_first = nullptr;
  LogEntry* log_last = nullptr;
  LogEntry logged{nullptr, this};  // this test's block in its parent's log
  State* next_started = nullptr;   // the parent's next subtest, guarded by the parent's mu
  std::unique_ptr<Children> children;
  std::unique_ptr<Extras> extras;

  void AppendLocked(LogEntry& entry) {
    (log_last != nullptr ? log_last->next : log_first) = &entry;
    log_last = &entry;
  }
  // The subtests in the order they started; call with mu held.
  State* FirstSubtestLocked() const { return children ? children->first : nullptr; }

  Extras& ExtrasLocked() {
    if (!extras) {
      extras = std::make_unique<Extras>();
      NoteOwnsMemory();
    }
    return *extras;
  }
  // This record now owns memory that its destructor frees: see Children.
  void NoteOwnsMemory() {
    if (parent != nullptr) parent->children->records_own_memory.store(true, std::memory_order_relaxed);
  }
  // The full name as T::Name gives it, made on its first call.
  const std::string& NameString() {
    const std::lock_guard lock(mu);
    std::optional<std::string>& kept = ExtrasLocked().name;
    if (!kept) kept.emplace(name);
    return *kept;
  }
  // Registers a cleanup; false when the test has ended already.
  bool AddCleanup(CleanupEntry cleanup) {
    const std::lock_guard lock(mu);
    if (finished) return false;
    ExtrasLocked().cleanups.push_back(std::move(cleanup));
    return true;
  }
  void AddHelper(std::uintptr_t address) {
    const std::lock_guard lock(mu);
    std::vector<std::uintptr_t>& helpers = ExtrasLocked().helpers;
    if (std::find(helpers.begin(), helpers.end(), address) == helpers.end()) helpers.push_back(address);
  }
  // The stack of the Run call that started this subtest, as far as it was kept.
  std::vector<std::uintptr_t> CreatorStack() const {
    const std::lock_guard lock(mu);
    if (extras && !extras->creator_stack.empty()) return extras->creator_stack;
    return {creator};
  }
  std::vector<std::uintptr_t> Helpers() const {
    const std::lock_guard lock(mu);
    return extras ? extras->helpers : std::vector<std::uintptr_t>();
  }
  // The cleanup to run next, noted as the running one; nothing when none is left.
  std::optional<std::function<void()>> StartCleanup() {
    const std::lock_guard lock(mu);
    if (extras) extras->running_cleanup.reset();
    if (!extras || extras->cleanups.empty()) return std::nullopt;
    CleanupEntry cleanup = std::move(extras->cleanups.back());
    extras->cleanups.pop_back();
    extras->running_cleanup = std::move(cleanup.registered);
    return std::move(cleanup.fn);
  }
  // Where the running cleanup was registered; nothing while none runs.
  std::optional<std::vector<std::uintptr_t>> RunningCleanup() const {
    const std::lock_guard lock(mu);
    return extras ? extras->running_cleanup : std::nullopt;
  }

  // Records `message`, or in verbose mode prints it now; false when the test has
  // ended already.
  bool Record(internal::Message message, bool fails);
  // Puts the block of `subtest`, which has just ended, in the log, and fails this
  // test when it failed; returns whether it passed. This test has not ended
  // meanwhile: it waits for its subtests (see AddSubtest).
  bool EndSubtest(State& subtest) {
    const std::lock_guard lock(mu);
    AppendLocked(subtest.logged);
    bool passed;
    {
      const std::lock_guard sub_lock(subtest.mu);
      subtest.in_parents_log = true;
      passed = !subtest.failed;
    }
    if (!passed) failed = true;
    if (--children->running == 0 && children->waiting) children->ended.notify_all();
    return passed;
  }
  // Waits until every subtest started has ended; `lock` holds mu.
  void WaitForSubtests(std::unique_lock<std::mutex>& lock) {
    if (!children) return;
    children->waiting = true;
    children->ended.wait(lock, [this] { return children->running == 0; });
    children->waiting = false;
  }
  // Marks the test failed; false when it has ended already.
  bool MarkFailed() {
    const std::lock_guard lock(mu);
    if (finished) return false;
    failed = true;
    return true;
  }
  bool Failed() const {
    const std::lock_guard lock(mu);
    return failed;
  }
  bool MarkSkipped() {
    const std::lock_guard lock(mu);
    if (finished) return false;
    skipped = true;
    return true;
  }
  bool Skipped() const {
    const std::lock_guard lock(mu);
    return skipped;
  }
  bool Ended() const {
    const std::lock_guard lock(mu);
    return finished;
  }
  // A new subtest called `given_name`, made unique under this test, when
  // `selected` takes its full name; null when it does not, or when this test has
  // ended (Run called too late), which `ended` then says. The name is taken either
  // way. Until the subtest ends (EndSubtest), this test does not end.
  // `selected` is null when every name is selected.
  template <class Selected>
  State* AddSubtest(std::string_view given_name, const Selected* selected, bool& ended) {
    const std::lock_guard lock(mu);
    ended = finished;
    if (finished) return nullptr;
    if (!children) {
      children = std::make_unique<Children>();
      NoteOwnsMemory();
    }
    std::string rewritten;
    const std::string_view unique = children->names.Unique(internal::RewriteName(given_name, rewritten));
    if (selected != nullptr) {
      const std::string full_name = std::string(name) + "/" + std::string(unique);
      if (!(*selected)(std::string_view(full_name))) return nullptr;
    }
    ++children->running;
    State* const subtest = MakeSubtest(unique);
    (children->last != nullptr ? children->last->next_started : children->first) = subtest;
    children->last = subtest;
    return subtest;
  }

 private:
  State(internal::Session& owner, std::string_view full_name, State* parent_test)
      : RunningTest{full_name, {}}, session(owner), parent(parent_test), depth(parent ? parent->depth + 1 : 0) {}

  // The record of the subtest named `unique` under this test, in children's arena.
  State* MakeSubtest(std::string_view unique) {
    const std::size_t size = name.size() + 1 + unique.size();
    void* record = children->memory.Allocate(sizeof(State) + size, alignof(State));
    char* text = static_cast<char*>(record) + sizeof(State);
    name.copy(text, name.size());
    text[name.size()] = '/';
    unique.copy(text + name.size() + 1, unique.size());
    return new (record) State(session, {text, size}, this);
  }
};

}  // namespace runner
