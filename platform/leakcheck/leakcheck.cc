#include "leakcheck/leakcheck.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include "leakcheck/internal/describe.h"
#include "leakcheck/internal/os_threads.h"

namespace leakcheck {
namespace {

using std::chrono::microseconds;

// How long a thread gets to answer the capture signal. One that stayed silent or
// blocked the signal in an earlier listing of the same check gets only the short
// wait, and its mask is read before it is signalled again: a silent thread
// neither stretches the check far beyond its sleeps nor collects queued signals.
constexpr microseconds kPatience{100'000};
constexpr microseconds kShortPatience{1'000};

bool MatchesAny(const std::vector<Rule>& rules, bool with_stack, const Thread& thread) {
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& rule) {
    return rule.needs_stack == with_stack && rule.matches && rule.matches(thread);
  });
}

// One listing: the threads, other than the caller, that no rule matches. Rules
// that need no stack go first, so that only the threads they leave are signalled.
base::Result<std::vector<Thread>> Unexpected(const std::vector<Rule>& rules, std::unordered_set<long>& silent) {
  auto [listed, err] = internal::ListOsThreads();
  if (err) return {{}, err};
  const long self = internal::CurrentThreadId();
  std::vector<internal::OsThread*> asked, asked_briefly;
  for (internal::OsThread& thread : listed) {
    if (thread.id == self || MatchesAny(rules, false, internal::Summarize(thread))) continue;
    (silent.contains(thread.id) ? asked_briefly : asked).push_back(&thread);
  }
  internal::CaptureStacks(asked, kPatience);
  internal::CaptureStacks(asked_briefly, kShortPatience, /*check_mask_first=*/true);

  std::vector<Thread> left;
  for (const auto* group : {&asked, &asked_briefly}) {
    for (const internal::OsThread* thread : *group) {
      if (thread->stack.capture == internal::Capture::kGone) continue;
      if (thread->stack.capture == internal::Capture::kNoAnswer ||
          thread->stack.capture == internal::Capture::kSignalBlocked) {
        silent.insert(thread->id);
      }
      Thread described = internal::Describe(*thread);
      if (!MatchesAny(rules, true, described)) left.push_back(std::move(described));
    }
  }
  std::sort(left.begin(), left.end(), [](const Thread& a, const Thread& b) { return a.id < b.id; });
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

}  // namespace

microseconds RetryDelay(int attempt, microseconds max_sleep) {
  const microseconds cap = std::max(max_sleep, microseconds::zero());
  if (attempt < 0) return microseconds::zero();
  if (attempt >= 40) return cap;  // 2^40 us is far beyond any sensible cap
  return std::min(microseconds(std::int64_t{1} << attempt), cap);
}

base::Error Find(const Options& options) {
  std::vector<Rule> rules = DefaultRules();
  rules.insert(rules.end(), options.extra_ignores.begin(), options.extra_ignores.end());
  std::unordered_set<long> silent;
  for (int attempt = 0;; ++attempt) {
    auto [left, err] = Unexpected(rules, silent);
    if (err) return err;
    if (left.empty()) return {};
    if (attempt >= options.max_retries) return base::Error::New(Report(left));
    std::this_thread::sleep_for(RetryDelay(attempt, options.max_sleep));
  }
}

int Check(int code, const Options& options) {
  if (code != 0) return code;
  const base::Error err = Find(options);
  if (!err) return code;
  const std::string report = "leakcheck: Errors on successful test run: " + err.Message() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace leakcheck
