#include "leakcheck/leakcheck.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "leakcheck/internal/describe.h"
#include "leakcheck/internal/identity.h"
#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/proc_text.h"
#include "leakcheck/internal/sharing.h"
#include "leakcheck/internal/symbolizer.h"

namespace leakcheck {
namespace {

using std::chrono::microseconds;

// How long a check waits, in all and beyond each listing's first look, for
// threads slow to answer the capture signal while none answers: unresponsive
// threads, however many, add little to the sleeps.
constexpr microseconds kPatienceBudget{15'000};

std::atomic<int> g_checks{0};

// The threads alive when this process first called Prepare: the run that follows
// did not start them. Never destroyed: exit handlers may check.
struct AliveBefore {
  std::mutex mutex;
  pid_t pid = 0;  // of the process that took note; a fork's child takes its own
  internal::ThreadIdentities threads;
  std::vector<internal::SharingProcess> processes;  // sharing its memory (see sharing.h)
};

AliveBefore& Before() {
  static AliveBefore& before = *new AliveBefore;
  return before;
}

void NoteThreadsAliveBefore() {
  AliveBefore& before = Before();
  const std::lock_guard lock(before.mutex);
  if (before.pid == getpid()) return;  // the first call's note stands: later calls come during the run
  try {
    before.threads = internal::LiveThreadIdentities();
    before.processes = internal::ProcessesSharingMemory().value;
  } catch (const std::bad_alloc&) {
    before.threads = {};  // none noted: such threads are reported, never a leak passed
    before.processes.clear();
  }
  before.pid = getpid();
}

// The processes sharing the memory that Prepare took note of.
std::vector<internal::SharingProcess> ProcessesAliveBefore() {
  AliveBefore& before = Before();
  const std::lock_guard lock(before.mutex);
  return before.pid == getpid() ? before.processes : std::vector<internal::SharingProcess>{};
}

// Ignores the threads Prepare took note of, while each is the very thread it saw.
void IgnoreThreadsAliveBefore(std::vector<Rule>& rules) {
  AliveBefore& before = Before();
  const std::lock_guard lock(before.mutex);
  if (before.pid != getpid() || before.threads.empty()) return;
  rules.push_back({"threads alive before the run", false,
                   [threads = before.threads](const Thread& thread) { return internal::IsOneOf(threads, thread.id); }});
}

struct CheckInProgress {
  CheckInProgress() { ++g_checks; }
  ~CheckInProgress() { --g_checks; }
};

bool MatchesAny(const std::vector<Rule>& rules, bool with_stack, const Thread& thread) {
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) {
    return rule.needs_stack == with_stack && rule.matches && rule.matches(thread);
  });
}

// The processes sharing the memory (see sharing.h) that no rule matches, other than
// those alive before the run, each described as a thread without a stack: they
// run the program's code in its memory as threads do.
base::Result<std::vector<Thread>> ProcessesLeft(const std::vector<Rule>& rules,
                                                const std::vector<internal::SharingProcess>& before) {
  auto [sharing, err] = internal::ProcessesSharingMemory();
  if (err) return {{}, err};
  std::vector<Thread> left;
  for (const internal::SharingProcess& process : sharing) {
    if (std::any_of(before.begin(), before.end(), [&](const internal::SharingProcess& b) {
          return b.id == process.id && b.start_time == process.start_time;
        })) {
      continue;
    }
    Thread thread;
    thread.id = process.id;
    thread.state = "a process of its own sharing this one's memory, " + internal::StateOfLetter(process.letter);
    thread.stack = "stack unavailable: started by clone without CLONE_THREAD, it is no thread of this process\n";
    if (!MatchesAny(rules, false, thread) && !MatchesAny(rules, true, thread)) left.push_back(std::move(thread));
  }
  return {std::move(left), {}};
}

// One listing: the threads, other than the caller, that no rule matches. Rules
// that need no stack go first, so that only the threads they leave are signalled.
// `ended` counts the listed threads that ended before they could be described.
// When every thread passes, the processes left (ProcessesLeft) instead.
base::Result<std::vector<Thread>> Unexpected(const std::vector<Rule>& rules,
                                             const std::vector<internal::SharingProcess>& before,
                                             internal::CaptureMemory& memory, microseconds& budget, bool last,
                                             int& ended) {
  ended = 0;
  auto [listed, err] = internal::ListOsThreads(&ended);
  if (err) return {{}, err};
  const long self = internal::CurrentThreadId();
  std::vector<internal::OsThread*> asked;
  for (internal::OsThread& thread : listed) {
    if (thread.id != self && !MatchesAny(rules, false, internal::Summarize(thread))) asked.push_back(&thread);
  }
  budget -= std::min(budget, internal::CaptureStacks(asked, internal::kFirstLook + budget, &memory, last));

  std::vector<Thread> left;
  for (const internal::OsThread* thread : asked) {
    if (thread->stack.capture == internal::Capture::kGone) {
      ++ended;
      continue;
    }
    Thread described = internal::Describe(*thread);
    if (!MatchesAny(rules, true, described)) left.push_back(std::move(described));
  }
  if (left.empty() && ended == 0) return ProcessesLeft(rules, before);
  return {std::move(left), {}};
}

std::string Report(const std::vector<Thread>& threads) {
  std::string text = "unexpected threads found:\n[";
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i > 0) text += ' ';
    text += FormatThread(threads[i]);
  }
  return text + "]";
}

std::string Churned(int ended) {
  return "threads kept ending and others starting while the check looked: in each of its last two listings, " +
         std::to_string(ended) + " thread(s) ended or were missed while it read them";
}

}  // namespace

microseconds RetryDelay(int attempt, microseconds max_sleep) {
  const microseconds cap = std::max(max_sleep, microseconds::zero());
  if (attempt < 0) return microseconds::zero();
  if (attempt >= 40) return cap;  // 2^40 us is far beyond any sensible cap
  return std::min(microseconds(std::int64_t{1} << attempt), cap);
}

base::Error Find(const Options& options) {
  const CheckInProgress in_progress;
  // The listing readies its own descriptors, and its error comes back from it.
  internal::PrepareSymbolizer();
  std::vector<Rule> rules = DefaultRules();
  IgnoreThreadsAliveBefore(rules);
  const std::vector<internal::SharingProcess> processes_before = ProcessesAliveBefore();
  rules.insert(rules.end(), options.extra_ignores.begin(), options.extra_ignores.end());
  internal::CaptureMemory memory;
  microseconds budget = kPatienceBudget;
  // A listing in which threads ended while it looked does not show that none is
  // left: a thread that starts another just before it ends (a chain, or a pool
  // replacing its workers) is always the one that has just gone. The check then
  // lists again, and once it is due to end, once more.
  bool churned_at_the_end = false;
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt >= options.max_retries;
    try {
      int ended = 0;
      auto [left, err] = Unexpected(rules, processes_before, memory, budget, last, ended);
      if (err) return err;
      if (left.empty() && ended == 0) return {};
      if (last && !left.empty()) return base::Error::New(Report(left));
      if (last && churned_at_the_end) return base::Error::New(Churned(ended));
      churned_at_the_end = last;
    } catch (const std::bad_alloc&) {
      if (last) throw;  // memory may come back for a later listing; Check reports the last
    }
    std::this_thread::sleep_for(RetryDelay(attempt, options.max_sleep));
  }
}

namespace {

// With write(2) rather than stdio: a thread left behind may hold the stream's lock
// for good.
void WriteToStandardError(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int Check(int code, const Options& options) {
  if (code != 0) return code;
  try {
    const base::Error err = Find(options);
    if (!err) return code;
    WriteToStandardError("leakcheck: Errors on successful test run: " + err.Message() + "\n");
  } catch (const std::bad_alloc&) {
    // Not even the report could be made; the check still did not pass.
    WriteToStandardError(
        "leakcheck: Errors on successful test run: out of memory while looking for threads left behind\n");
  }
  return 1;
}

base::Error Prepare() {
  internal::PrepareSymbolizer();
  base::Error err = internal::PrepareListing();
  NoteThreadsAliveBefore();
  return err;
}

bool Checking() { return g_checks.load(std::memory_order_relaxed) > 0; }

}  // namespace leakcheck
