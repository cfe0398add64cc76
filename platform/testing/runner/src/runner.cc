#include "runner/runner.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "base/unwinding.h"
#include "runner/internal/arena.h"
#include "runner/internal/crash_report.h"
#include "runner/internal/duration.h"
#include "runner/internal/exit_calls.h"
#include "runner/internal/helpers.h"
#include "runner/internal/names.h"
#include "runner/internal/options.h"
#include "runner/internal/output.h"
#include "runner/internal/raw_writer.h"
#include "runner/internal/report.h"
#include "runner/internal/running.h"
#include "runner/internal/shuffle.h"
#include "runner/internal/stacks.h"
#include "runner/internal/stdout_capture.h"
#include "runner/internal/tasks.h"
#include "runner/internal/temp_dirs.h"
#include "runner/internal/test_blocks.h"
#include "runner/internal/test_state.h"
#include "runner/internal/throw_sites.h"
#include "runner/internal/uncaught.h"
#include "runner/internal/watchdog.h"

namespace runner {
namespace internal {

// The running tests' blocks on standard output, for the crash and timeout reports:
// see Session::WriteRunning.
void WriteRunningReport();

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Thrown by FailNow: unwinds the test function to the top of its task. Not derived
// from std::exception, so that test code catching those lets it through; the layers
// that turn exceptions into errors let an Unwinding through.
struct FailNowUnwind : base::Unwinding {
  explicit FailNowUnwind(const T::State* failed) : test(failed) {}
  const T::State* test;  // whose FailNow it was
};

// Thrown by SkipNow, the same way.
struct SkipNowUnwind : base::Unwinding {
  explicit SkipNowUnwind(const T::State* skipped) : test(skipped) {}
  const T::State* test;  // whose SkipNow it was
};

// Which runner work this thread is doing, for Panic and FailNow: the test whose
// task runs here now (tasks nest on a thread, so it is the innermost).
thread_local T::State* this_thread_test = nullptr;
thread_local bool this_thread_runs_example = false;

// Ends what the caller does for the run once FailNow has recorded it. A test's
// task or an example unwinds to the top of the body or example it runs. Any
// other thread has nobody to catch an exception at its top, where it would end
// the program: it ends itself, with the same unwinding as a cancelled thread, so
// its destructors run. The process's main thread cannot end alone and unwinds.
// SkipNow ends it the same way, with its own unwinding.
template <class Unwind = FailNowUnwind>
[[noreturn]] void EndCallersWork(const T::State& test) {
  if (this_thread_test != nullptr || this_thread_runs_example || ::gettid() == ::getpid()) {
    throw Unwind{&test};
  }
  ::pthread_exit(nullptr);
}

// Why a run ends at once: a Panic call, or an exception that escaped a test.
struct PanicReport {
  std::string message;  // the text after "panic: "
  std::string stack;    // lines shown below it; may be empty
};

// Thrown by Panic on a runner thread, and to end the tests around a panic: unwinds
// the test or example, whose caller then reports it and ends the program.
struct PanicUnwind : base::Unwinding {
  explicit PanicUnwind(PanicReport panic) : report(std::move(panic)) {}
  PanicReport report;
};

std::string& PackagePath() {
  static std::string path;  // a function static: SetPackagePath runs during static initialisation
  return path;
}

std::string_view ProgramName(std::span<const std::string> args) {
  if (args.empty() || args.front().empty()) return "test program";
  std::string_view path = args.front();
  return path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
}

// True in a child process that fork() made from the run's process. A child that
// returns from the test function, a cleanup or an example instead of ending
// itself would go on with its copy of the run: the rest of the tests, and a
// second verdict on the same standard output. Set by a fork handler, so that the
// test body's way out costs no system call.
bool in_forked_child = false;

void NoteForks() {
  [[maybe_unused]] static const bool noting = ::pthread_atfork(nullptr, nullptr, [] { in_forked_child = true; }) == 0;
}

// In a forked child that came back into the runner from `name`, ends it as if it
// had called exit there: 1 when its copy of the test failed, 0 otherwise. In the
// run's process, nothing.
void EndIfForkedChild(std::string_view name, bool failed) {
  if (!in_forked_child) return;
  const int status = failed ? 1 : 0;
  std::fprintf(stderr, "runner: a process forked by %.*s returned into the runner: it ends here with status %d\n",
               static_cast<int>(name.size()), name.data(), status);
  std::exit(status);
}

// Set while Main::Run runs: Panic from a thread the test started must not run
// static destructors under the feet of the test.
std::atomic<bool> run_in_progress{false};
// -test.short, for runner::Short(); set before the first test starts.
std::atomic<bool> short_mode{false};

// The report of -test.timeout, written when the deadline passes; the process then
// ends. It runs in the watchdog's signal handler, on the thread of the run and on
// top of whatever the test was doing, which may hold any lock of the runner or of
// stdio: so it writes with write(2) and takes none of them.
[[noreturn]] void EndWithTimeout(std::chrono::nanoseconds timeout) {
  internal::FlushStdoutUnlessHeld();  // what the tests printed so far
  WriteRunningReport();               // what the running tests recorded, on standard output
  std::vector<RunningTest> running;
  ForEachRunning([&running](const RunningTest& test) { running.push_back(test); });
  std::sort(running.begin(), running.end(),
            [](const RunningTest& a, const RunningTest& b) { return a.start < b.start; });
  std::string report = "panic: test timed out after " + FormatDuration(timeout) + "\nrunning tests:\n";
  for (const RunningTest& test : running) {
    report += verb::Sprintf("    %s (%.2fs)\n", test.name, SecondsSince(test.start));
  }
  report += "\n" + AllStacks();
  Tasks::VisitSuspended(
      [&report] { report += "a task on the same thread, waiting for the one inside it:\n" + CurrentStack() + "\n"; });

  for (std::string_view rest = report; !rest.empty();) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  internal::EndProcessNow(2);  // the tests are still running: no static destructors under their feet
}

}  // namespace

class Session;

// The session of the run in progress, for the crash and timeout reports, which
// take no lock; null outside a run.
std::atomic<Session*> reported_session{nullptr};

void SetRunningSession(Session* session) {
  SetExitingSession(session);
  reported_session = session;
}

// One run of the tables: the options it was given, its tasks, what failed.
class Session {
 public:
  Session(Options options, std::string_view program) : options_(std::move(options)), program_(program) {}
  ~Session() { End(); }

  // Ends the session's tasks and its timeout, once every call of T::Run has
  // returned (one through the handle of a test that has ended returns at once).
  // Safe to call more than once. The tasks' stacks are freed with the session,
  // which for a program's run is at its exit, where the kernel frees them for less
  // than unmapping them here would cost.
  void End() {
    over_ = true;  // before Failed() is read: a report from now on fails the program
    WaitForSubtestRuns();
    tasks_.WaitForBodies();
    watchdog_.Stop();
  }

  const Options& options() const { return options_; }

  // Starts the timeout, when there is one.
  base::Error Start() {
    const std::chrono::nanoseconds timeout = options_.timeout;
    return watchdog_.Start(timeout, [timeout] { EndWithTimeout(timeout); });
  }

  // Whether -test.failfast forbids starting anything more.
  bool StopStarting() const { return options_.failfast && any_failed_.load(); }

  void RunTest(const TestEntry& entry, UniqueNames& names) {
    if (StopStarting()) return;
    std::string rewritten;
    const std::string_view name = names.Unique(RewriteName(entry.name, rewritten));
    if (!Selected(name)) return;
    ran_any_ = true;
    T::State& test = *tests_.emplace_back(T::State::Make(test_memory_, *this, name));
    {
      const std::lock_guard lock(report_mu_);
      running_test_ = &test;
      raw_running_test_ = &test;
    }
    RunOnTask(test, entry.fn);
    {
      const std::lock_guard lock(report_mu_);
      running_test_ = nullptr;
      raw_running_test_ = nullptr;
      std::string block;
      AppendBlock(block, test, options_.verbose);
      if (PanicNoted()) {
        EmitAtEnd(block);  // the panic's end follows: a thread the test left may hold standard output
      } else {
        Emit(block);
      }
    }
    if (test.Failed()) failed_ = true;
    if (auto panic = PanicNoted()) EndWithPanic(*panic);
  }

  bool RunSubtest(T::State& parent, std::string_view name, const std::function<void(T&)>& fn, std::uintptr_t creator) {
    const SubtestRun counted(*this);
    if (StopStarting()) return true;
    bool ended = false;
    const auto selected = [this](std::string_view full_name) { return Selected(full_name); };
    T::State* subtest = parent.AddSubtest(name, SelectsAll() ? nullptr : &selected, ended);
    if (subtest == nullptr) {
      if (!ended) return true;  // not selected
      ReportLate(parent.name, "Run(" + std::string(name) + ")");
      return false;
    }
    NoteCreator(*subtest, creator);
    RunOnTask(*subtest, fn);
    const bool passed = parent.EndSubtest(*subtest);
    // A panic ends every test around it. Only the parent's own task can unwind it;
    // from anywhere else the parent ends normally and the panic is reported then.
    if (auto panic = PanicNoted(); panic && this_thread_test == &parent) throw PanicUnwind{*panic};
    return passed;
  }

  void RunExample(const ExampleEntry& entry) {
    if (StopStarting()) return;
    if (!options_.filter.SelectsExample(entry.name) || options_.skip.ExcludesExample(entry.name)) return;
    ran_any_ = true;
    Announce(nullptr, entry.name);

    StdoutCapture capture(tasks_);
    const RunningTest running{entry.name, Clock::now()};
    const ExampleRun run = CallExample(entry, capture, running);
    const double seconds = SecondsSince(running.start);
    if (capture.StdoutLost()) {
      EmitError("runner: " + std::string(entry.name) +
                " closed or replaced the descriptor that kept standard output during its capture: the reports "
                "after it cannot be written\n");
    }

    if (run.panic) {
      std::string report = ResultLine(0, Verdict::kFail, entry.name, seconds) + "panic: " + run.panic->message + "\n";
      if (!TrimSpace(run.captured).empty()) report += LabelledText("got", TrimSpace(run.captured));
      EmitAtEnd(report + run.panic->stack);
      EndWithPanic(std::nullopt);
    }
    const std::optional<std::string> failure = ExampleFailure(entry, run);
    if (failure) failed_ = any_failed_ = true;
    if (failure || options_.verbose)
      Emit(ResultLine(0, failure ? Verdict::kFail : Verdict::kPass, entry.name, seconds) + failure.value_or(""));
  }

  void NoteHelpers() { helpers_marked_.store(true, std::memory_order_relaxed); }

  // Where a message that `test` records at `where` is reported: see T::Helper.
  Position Reported(const T::State& test, SourceLocation where) const {
    const Position unchanged{where.file_name(), where.line()};
    if (!helpers_marked_.load(std::memory_order_relaxed)) return unchanged;
    std::vector<std::vector<std::uintptr_t>> stacks{ReturnAddresses()};
    std::vector<std::vector<std::uintptr_t>> helpers;
    bool any = false;
    // A cleanup's search goes on where it was registered, with the same helpers.
    if (std::optional<std::vector<std::uintptr_t>> registered = test.RunningCleanup();
        registered && this_thread_test == &test) {
      stacks.push_back(std::move(*registered));
      helpers.push_back(test.Helpers());
    }
    for (const T::State* t = &test; t != nullptr; t = t->parent) {
      helpers.push_back(t->Helpers());
      any = any || !helpers.back().empty();
      if (t->parent != nullptr) stacks.push_back(t->CreatorStack());
    }
    if (!any) return unchanged;
    std::vector<Level> levels;
    for (std::size_t i = 0; i < stacks.size(); ++i) levels.push_back({stacks[i], helpers[i]});
    return ReportedPosition(where, levels);
  }

  bool Verbose() const { return options_.verbose; }

  // A message printed as it is recorded (verbose mode), under the "=== RUN" line of
  // its test, or under "=== CONT  name" when other output came between.
  void Stream(const T::State& test, const Message& message) {
    std::string text = MessageLines(0, message);
    const auto lock = LockOutput();
    if (last_headed_ != &test) {
      text.insert(0, ContLine(test.name));
      last_headed_ = &test;
    }
    EmitLocked(text);
  }

  // Whether anything failed; call once every test and example has ended.
  bool Failed() const { return failed_ || late_reports_.load(); }

  // Whether any test or example was selected and run.
  bool RanAny() const { return ran_any_; }

  // A report through a handle whose test has ended: it cannot go in the test's
  // block any more, so it goes to standard error and fails the run; after the run,
  // the program (see NoteUsedAfterRun in exit_calls.h).
  void ReportLate(std::string_view name, std::string_view what) {
    late_reports_ = true;
    any_failed_ = true;
    if (over_) NoteUsedAfterRun();
    EmitError("runner: " + std::string(name) + " used after " + (over_ ? "the run" : "it") +
              " ended: " + std::string(what) + "\n");
    if (over_) EndIfEndingWithSuccess();
  }

  // The end of the run when something calls exit(status) during it: the running
  // test (with every test around it) or example is reported as failed with what it
  // recorded or printed so far, then the cause, then the verdict. Runs on the
  // thread that called exit, while every other thread goes on.
  // `call` names it: "exit(3)", "quick_exit", "_exit(0)".
  [[noreturn]] void EndWithExit(std::string_view call, std::optional<int> status) {
    const std::unique_lock lock(report_mu_);  // never released: the tests' reports must not follow
    std::string report;
    std::string during = "the run, between tests";
    std::string captured;
    if (running_test_ != nullptr) {
      const T::State* named = this_thread_test;  // where exit was called, when on a test's thread
      const T::State* innermost = FailRunning(*running_test_, Clock::now());
      if (named == nullptr) named = innermost != nullptr ? innermost : running_test_;
      during = "test " + std::string(named->name);
      AppendBlock(report, *running_test_, options_.verbose);
    } else if (running_example_.entry != nullptr) {
      captured = running_example_.capture->Stop();
      during = "example " + std::string(running_example_.entry->name);
      report = ResultLine(0, Verdict::kFail, running_example_.entry->name, SecondsSince(running_example_.start));
    }
    report += "panic: unexpected call to " + std::string(call) + " during " + during + "\n";
    if (!TrimSpace(captured).empty()) report += LabelledText("got", TrimSpace(captured));
    EmitAtEnd(report + "FAIL\n");
    ReportedWriteFailure(program_);
    FlushStdoutUnlessHeld();  // the tests still run: no exit handlers or static destructors under their feet
    EndProcess(StatusAfterExit(status));
  }

  // For the crash and timeout reports, which may interrupt anything: the block of
  // the running top-level test as far as it has got, with write(2) alone. Tests
  // still running show as failed, with how long they have run; what a test has
  // recorded shows unless its lock is held right now (by the code interrupted, say).
  // A running example shows its result line and what it printed so far, its
  // capture ended so that standard output is the real one again.
  void WriteRunning(RawWriter& out) const {
    const auto now = Clock::now();
    if (const T::State* test = raw_running_test_.load()) {
      WriteRawBlock(out, *test, now, options_.verbose);
    } else if (const RunningTest* example = raw_running_example_.load()) {
      StdoutCapture* capture = raw_capture_.load();
      const StdoutCapture::Taken taken = capture != nullptr ? capture->TakeForReport() : StdoutCapture::Taken{};
      out.ResultLine(0, Verdict::kFail, example->name, std::chrono::duration<double>(now - example->start).count());
      if (!TrimSpace(taken.text).empty()) out.LabelledText("got", TrimSpace(taken.text));
      if (taken.taken && !taken.complete) {
        out.Text("    (what it printed cannot be read: its capture could not be mapped)\n");
      }
    }
  }

  // Notes the first panic of the run; the tests around it stop when they see it.
  void NotePanic(PanicReport report) {
    const std::lock_guard lock(panic_mu_);
    if (!panic_) panic_ = std::move(report);
    panicked_.store(true, std::memory_order_release);
  }

  // The calling thread's stack from the return address `caller` outwards, for
  // Helper's search; `caller` alone until some test has marked a helper.
  std::vector<std::uintptr_t> StackFrom(std::uintptr_t caller) const {
    if (!helpers_marked_.load(std::memory_order_relaxed)) return {caller};
    std::vector<std::uintptr_t> stack = ReturnAddresses();
    const auto from = std::find(stack.begin(), stack.end(), caller);
    if (from == stack.end()) return {caller};
    stack.erase(stack.begin(), from);
    return stack;
  }

 private:
  // Waits until every call of T::Run has returned, those from threads the tests
  // started included: what they report belongs to the verdict.
  void WaitForSubtestRuns() {
    std::unique_lock lock(subtest_runs_mu_);
    subtest_runs_done_.wait(lock, [this] { return subtest_runs_ == 0; });
  }

  // Counts a call of T::Run while it is inside the session, so that the end of the
  // run can wait for calls from threads the tests started. A call from a test's
  // task is not counted: it is inside a call the end waits for anyway (the run's
  // own, or a counted one on the thread that started the task).
  class SubtestRun {
   public:
    explicit SubtestRun(Session& session) : session_(this_thread_test == nullptr ? &session : nullptr) {
      if (session_ == nullptr) return;
      const std::lock_guard lock(session_->subtest_runs_mu_);
      ++session_->subtest_runs_;
    }
    ~SubtestRun() {
      if (session_ == nullptr) return;
      // Notified under the lock: once it is released the session may be gone.
      const std::lock_guard lock(session_->subtest_runs_mu_);
      if (--session_->subtest_runs_ == 0) session_->subtest_runs_done_.notify_all();
    }
    SubtestRun(const SubtestRun&) = delete;
    SubtestRun& operator=(const SubtestRun&) = delete;

   private:
    Session* session_;  // null when not counted
  };

  bool Selected(std::string_view full_name) const {
    return options_.filter.Selects(full_name) && !options_.skip.Excludes(full_name);
  }
  // Neither -test.run nor -test.skip is given: a subtest's full name need not be
  // looked at before its record is made.
  bool SelectsAll() const { return options_.filter.Empty() && options_.skip.Empty(); }

  // Keeps where the parent called Run for Helper's search; the whole stack only
  // once some test has marked a helper, as reading it costs microseconds.
  void NoteCreator(T::State& subtest, std::uintptr_t creator) {
    subtest.creator = creator;
    if (!helpers_marked_.load(std::memory_order_relaxed)) return;  // `creator` is all there is to keep
    std::vector<std::uintptr_t> stack = StackFrom(creator);
    if (stack.size() < 2) return;
    const std::lock_guard lock(subtest.mu);
    subtest.ExtrasLocked().creator_stack = std::move(stack);
  }

  // "=== RUN   name" in verbose mode; `test` is null for an example.
  void Announce(const T::State* test, std::string_view name) {
    if (!options_.verbose) return;
    const auto lock = LockOutput();
    last_headed_ = test;
    EmitLocked(RunLine(name));
  }

  // What calling an example gave: what it printed, and what went wrong.
  struct ExampleRun {
    base::Error err;                   // the capture could not start: the example did not run
    std::optional<PanicReport> panic;  // it panicked or let an exception escape
    std::optional<std::string> misuse;
    std::string captured;
    bool output_lost = false;  // it closed the capture's file: `captured` is not what it printed
  };

  // Calls the function of `entry` with its output going to `capture`, listed as
  // `running` for the crash, timeout and exit reports meanwhile.
  ExampleRun CallExample(const ExampleEntry& entry, StdoutCapture& capture, const RunningTest& running) {
    ExampleRun run;
    {
      const std::lock_guard lock(report_mu_);
      run.err = capture.Start();
      if (!run.err) running_example_ = {&entry, &capture, running.start};
      if (!run.err) raw_running_example_ = &running;
      if (!run.err) raw_capture_ = &capture;
    }
    if (!run.err) {
      const ScopedRunning listed(running);
      this_thread_runs_example = true;
      try {
        if (entry.fn != nullptr) entry.fn();
      } catch (PanicUnwind& unwind) {
        run.panic = std::move(unwind.report);
      } catch (const FailNowUnwind& unwind) {
        run.misuse = "the example called FailNow of " + std::string(unwind.test->name) + ", which ended the example";
      } catch (...) {
        run.panic = UncaughtException(entry.name);
      }
      this_thread_runs_example = false;
      EndIfForkedChild(entry.name, run.panic || run.misuse);
      if (!run.panic) run.panic = PanicNoted();  // one whose unwinding the example swallowed
    }
    {
      const std::lock_guard lock(report_mu_);
      raw_capture_ = nullptr;  // before Stop, which a crash report must not meet halfway
      run.captured = capture.Stop();
      run.output_lost = capture.FileLost();
      running_example_ = {};
      raw_running_example_ = nullptr;
    }
    return run;
  }

  // The report of an example that ended without a panic, when it failed.
  static std::optional<std::string> ExampleFailure(const ExampleEntry& entry, const ExampleRun& run) {
    if (run.err) return MessageLines(0, {nullptr, 0, run.err.Message()});
    if (run.misuse) return MessageLines(0, {nullptr, 0, *run.misuse});
    if (entry.fn == nullptr) return MessageLines(0, {nullptr, 0, "example has no function"});
    if (run.output_lost) {
      return MessageLines(0, {nullptr, 0, "what it printed cannot be read: it closed the capture's file"});
    }
    return CheckExampleOutput(run.captured, entry.output, entry.unordered);
  }

  // Runs `fn` as the body of `test` on a task of its own and waits for it.
  void RunOnTask(T::State& test, const std::function<void(T&)>& fn) {
    Announce(&test, test.name);
    // One pointer to capture, which std::function holds without allocating.
    const struct {
      Session* session;
      T::State* test;
      const std::function<void(T&)>* fn;
    } job{this, &test, &fn};
    base::Error err = tasks_.Run([&job] { job.session->RunBody(*job.test, *job.fn); });
    if (err) {
      test.Record({nullptr, 0, err.Message()}, /*fails=*/true);
      Finish(test, Clock::time_point());
    }
  }

  // The top of a test's task: every way out of the test function ends here.
  void RunBody(T::State& test, const std::function<void(T&)>& fn) {
    const auto start = Clock::now();
    {
      const std::lock_guard lock(test.mu);
      test.start = start;
    }
    T::State* const outer = this_thread_test;  // the caller's, put back when this task ends
    this_thread_test = &test;
    {
      const ScopedRunning listed(test);
      Guarded(test, [&] {
        if (fn) {
          CallTestBody(fn, test.handle);
        } else {
          test.Record({nullptr, 0, "test has no function"}, /*fails=*/true);
        }
      });
      EndIfForkedChild(test.name, test.Failed());  // before the cleanups, which are the parent's
      // Each cleanup on its own, so that one that ends early leaves the others to run.
      while (std::optional<std::function<void()>> cleanup = test.StartCleanup()) {
        Guarded(test, [&] { CallCleanup(*cleanup); });
        EndIfForkedChild(test.name, test.Failed());
      }
      Finish(test, start);  // still listed as running while it waits for its subtests
    }
    this_thread_test = outer;
  }

  // Runs `body` for `test`, taking every way out of it.
  template <class Body>
  void Guarded(T::State& test, const Body& body) {
    try {
      body();
    } catch (const FailNowUnwind& unwind) {
      // FailNow marked its test failed; ending it was the point. When it was the
      // handle of another test, this one ended by mistake and must say so.
      if (unwind.test != &test) {
        test.Record(
            {nullptr, 0, "ended by FailNow of " + std::string(unwind.test->name) + ", called on this test's task"},
            /*fails=*/true);
      }
    } catch (const SkipNowUnwind& unwind) {
      if (unwind.test != &test) {
        test.Record(
            {nullptr, 0, "ended by SkipNow of " + std::string(unwind.test->name) + ", called on this test's task"},
            /*fails=*/true);
      }
    } catch (PanicUnwind& unwind) {
      test.MarkFailed();
      NotePanic(std::move(unwind.report));
    } catch (...) {
      test.MarkFailed();
      NotePanic(UncaughtException(test.name));
    }
  }

  // The panic for an exception that escaped `name`; call inside the catch block.
  static PanicReport UncaughtException(std::string_view name) {
    std::string message = "uncaught exception in " + std::string(name) + ": " + DescribeCurrentException();
    const ThrowStack thrown = ThrowSite();
    if (thrown.frames.empty()) {
      // What is left of the stack here is the runner's own: no help in finding the throw.
      return {std::move(message),
              "where it was thrown is not known (it was made without a throw, or thrown before "
              "the run or too many throws ago)\n"};
    }
    const std::string heading = thrown.other_thread ? "stack of the throw, on another thread:\n"
                                                    : "stack of the throw:\n";
    return {std::move(message), heading + CodeStack(thrown.frames)};
  }

  // Ends `test` once every subtest it started has ended: until then its result is
  // not known. `start` is when its body started; unset when it never did.
  void Finish(T::State& test, Clock::time_point start) {
    std::unique_lock lock(test.mu);
    test.WaitForSubtests(lock);
    test.finished = true;
    // Only a report reads the time, and quiet mode reports no test that passed: a
    // passing subtest reads the clock once.
    if (start != Clock::time_point() && (test.failed || options_.verbose)) test.seconds = SecondsSince(start);
    if (test.failed) any_failed_ = true;
  }

  // The first panic of the run, once one is noted.
  std::optional<PanicReport> PanicNoted() {
    if (!panicked_.load(std::memory_order_acquire)) return std::nullopt;  // every subtest asks: no lock for it
    const std::lock_guard lock(panic_mu_);
    return panic_;
  }

  // The end of a run with a panic: its report (unless already shown), the verdict,
  // and status 2. Task threads are left as they are: one may never end, and the
  // timeout stays armed in case writing the report blocks.
  [[noreturn]] void EndWithPanic(const std::optional<PanicReport>& panic) {
    if (panic) EmitAtEnd("panic: " + panic->message + "\n" + panic->stack);
    EmitAtEnd("FAIL\n");
    ReportedWriteFailure(program_);
    // Threads the tests started may still run: skip the static destructors they
    // could block on or trip over.
    FlushStdoutUnlessHeld();
    internal::EndProcessNow(2);
  }

  const Options options_;
  const std::string_view program_;  // for messages of its own
  Tasks tasks_;
  Watchdog watchdog_;
  // The top-level tests' records, with their names.
  Arena test_memory_;
  struct DestroyOnly {
    void operator()(T::State* state) const { state->~State(); }
  };
  std::vector<std::unique_ptr<T::State, DestroyOnly>> tests_;
  // A top-level test or an example failed; like ran_any_, used by the thread that
  // runs the session alone.
  bool failed_ = false;
  bool ran_any_ = false;                 // a test or an example was selected and run
  std::atomic<bool> any_failed_{false};  // a test, subtest or example failed: for -test.failfast
  std::atomic<bool> late_reports_{false};
  std::atomic<bool> over_{false};            // the run has ended: its verdict is out
  std::atomic<bool> helpers_marked_{false};  // some test has called Helper
  const T::State* last_headed_ = nullptr;    // whose RUN or CONT line came last; guarded by the output lock
  std::mutex panic_mu_;
  std::optional<PanicReport> panic_;
  std::atomic<bool> panicked_{false};  // panic_ is set
  std::mutex subtest_runs_mu_;
  std::condition_variable subtest_runs_done_;
  int subtest_runs_ = 0;  // calls of T::Run that have not returned
  // What runs now, for EndWithExit; each one's report is made under the lock.
  std::mutex report_mu_;
  T::State* running_test_ = nullptr;  // the top-level test
  // The same for WriteRunning, which takes no lock.
  std::atomic<const T::State*> raw_running_test_{nullptr};
  std::atomic<const RunningTest*> raw_running_example_{nullptr};
  std::atomic<StdoutCapture*> raw_capture_{nullptr};  // the running example's
  struct {
    const ExampleEntry* entry = nullptr;
    StdoutCapture* capture = nullptr;
    Clock::time_point start;
  } running_example_;
};

void WriteRunningReport() {
  if (const Session* session = reported_session.load()) {
    RawWriter out(STDOUT_FILENO);
    session->WriteRunning(out);
  }
}

void EndRunWithExit(Session& session, std::string_view call, std::optional<int> status) {
  session.EndWithExit(call, status);
}

namespace {

// FailNow and SkipNow of `test`, once marking it (failed or skipped) found it
// still running, as `marked` says, or ended (a late call, reported as such). Only
// the test's own task can be unwound to the end of the test: called anywhere else,
// this ends the caller's work alone, and the misuse fails the test.
template <class Unwind>
[[noreturn]] void EndTestNow(T::State& test, bool marked, std::string_view call, SourceLocation where) {
  if (!marked) {
    test.session.ReportLate(test.name, call);
  } else if (this_thread_test != &test) {
    const std::string what = std::string(call) + " called outside the test's own task: it ended the caller's work only";
    if (!test.Record({where.file_name(), where.line(), what}, /*fails=*/true)) test.session.ReportLate(test.name, what);
  }
  EndCallersWork<Unwind>(test);
}

}  // namespace

}  // namespace internal
}  // namespace runner

namespace runner {

bool T::State::Record(internal::Message message, bool fails) {
  {
    const std::lock_guard lock(mu);
    if (finished) return false;
    if (fails) failed = true;
    if (!session.Verbose()) {
      AppendLocked(*new LoggedMessage(std::move(message)));
      if (!logged_messages) NoteOwnsMemory();
      logged_messages = true;
      return true;
    }
  }
  session.Stream(*this, message);
  return true;
}

// ---- The test handle ----

void T::Record(std::string_view message, SourceLocation where, bool fails) {
  const Position at = state_->session.Reported(*state_, where);
  if (!state_->Record({at.file, at.line, std::string(message)}, fails)) {
    state_->session.ReportLate(state_->name, (fails ? "Error: " : "Log: ") + std::string(message));
  }
}

[[gnu::noinline]] void T::Helper() {
  state_->AddHelper(internal::CodeAddress(__builtin_return_address(0)));
  state_->session.NoteHelpers();
}

Position T::Reported(SourceLocation where) const { return state_->session.Reported(*state_, where); }

void T::MarkFailing() noexcept { static_cast<void>(state_->MarkFailed()); }

void T::Fail() {
  if (!state_->MarkFailed()) state_->session.ReportLate(state_->name, "Fail");
}

void T::FailNow(SourceLocation where) {
  internal::EndTestNow<internal::FailNowUnwind>(*state_, state_->MarkFailed(), "FailNow", where);
}

bool T::Failed() const { return state_->Failed(); }

void T::SkipNow(SourceLocation where) {
  internal::EndTestNow<internal::SkipNowUnwind>(*state_, state_->MarkSkipped(), "SkipNow", where);
}

void T::Skip(std::string_view reason, SourceLocation where) {
  Log(reason, where);
  SkipNow(where);
}

bool T::Skipped() const { return state_->Skipped(); }

[[gnu::noinline]] void T::Cleanup(std::function<void()> fn) {
  std::vector<std::uintptr_t> registered =
      state_->session.StackFrom(internal::CodeAddress(__builtin_return_address(0)));
  if (!state_->AddCleanup({std::move(fn), std::move(registered)})) state_->session.ReportLate(state_->name, "Cleanup");
}

std::string T::TempDir(SourceLocation where) {
  State& test = *state_;
  if (test.Ended()) {  // nobody would remove the directory: none is made
    test.session.ReportLate(test.name, "TempDir");
    internal::EndCallersWork(test);
  }
  std::unique_lock lock(test.mu);
  State::Extras& extras = test.ExtrasLocked();
  if (extras.temp_root.empty()) {
    auto [root, err] = internal::MakeTempRoot(test.name);
    if (err) {
      lock.unlock();
      Error("TempDir: " + err.Message(), where);
      FailNow();
    }
    extras.temp_root = root;
    lock.unlock();
    Cleanup([this, root = std::move(root), where] {
      if (base::Error err = internal::RemoveTree(root)) {
        state_->Record({where.file_name(), where.line(), "TempDir: " + err.Message()}, /*fails=*/true);
      }
    });
    lock.lock();
  }
  auto [dir, err] = internal::MakeNumberedDir(extras.temp_root, ++extras.temp_dirs);
  lock.unlock();
  if (err) {
    Error("TempDir: " + err.Message(), where);
    FailNow();
  }
  return dir;
}

void T::Setenv(std::string_view key, std::string_view value, SourceLocation where) {
  if (state_->Ended()) {  // nobody would put the old value back: nothing is set
    state_->session.ReportLate(state_->name, "Setenv(" + std::string(key) + ")");
    return;
  }
  const std::string name(key);
  const std::string text(value);
  const bool settable = !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
                        text.find('\0') == std::string::npos;
  if (!settable) {
    Error(verb::Sprintf("Setenv: cannot set environment variable %q to %q", name, text), where);
    FailNow();
  }
  const char* old = std::getenv(name.c_str());
  std::optional<std::string> previous;
  if (old != nullptr) previous = old;
  if (::setenv(name.c_str(), text.c_str(), 1) != 0) {
    Error(verb::Sprintf("Setenv: cannot set environment variable %q: %s", name, std::strerror(errno)), where);
    FailNow();
  }
  Cleanup([name, previous = std::move(previous)] {
    if (previous) {
      ::setenv(name.c_str(), previous->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  });
}

const std::string& T::Name() const { return state_->NameString(); }

[[gnu::noinline]] bool T::Run(std::string_view name, std::function<void(T&)> fn) {
  return state_->session.RunSubtest(*state_, name, fn, internal::CodeAddress(__builtin_return_address(0)));
}

// ---- Process-wide entry points ----

void SetPackagePath(std::string_view path) { internal::PackagePath() = std::string(path); }

void Panic(std::string_view message) {
  if (internal::this_thread_test != nullptr || internal::this_thread_runs_example) {
    internal::PanicReport report{std::string(message), ""};
    // Noted before the unwinding, which a `catch (...)` in the code under test may
    // swallow: the test fails, and the run ends with the panic all the same.
    if (T::State* test = internal::this_thread_test) {
      test->MarkFailed();
      test->session.NotePanic(report);
    } else if (internal::Session* session = internal::reported_session.load()) {
      session->NotePanic(report);
    }
    throw internal::PanicUnwind{std::move(report)};
  }
  internal::EmitErrorAtEnd("panic: " + std::string(message) + "\n");
  internal::FlushStdoutUnlessHeld();
  // Other threads of a running test may still use the process: skip the static
  // destructors they could trip over.
  if (internal::run_in_progress) internal::EndProcessNow(2);
  std::exit(2);
}

// ---- The run handle ----

struct Main::Impl {
  std::vector<std::string> args;
  std::span<const TestEntry> tests;
  std::span<const BenchmarkEntry> benchmarks;
  std::span<const FuzzEntry> fuzz_targets;
  std::span<const ExampleEntry> examples;
  // Installed by the first run and kept while the Main lives, so that what a
  // test-main hook does after the run (the leak check) is covered too.
  std::optional<internal::CrashReport> crash_report;
  std::optional<internal::AltSignalStack> alt_stack;
  // Every run's session, which owns its tests' handles: they live as long as the
  // Main.
  std::vector<std::unique_ptr<internal::Session>> sessions;

  // The run itself, once the options say that tests are to run: returns the
  // program's status.
  int RunTests(internal::Options options, std::string_view program);
};

Main::Main(std::span<const char* const> args, std::span<const TestEntry> tests,
           std::span<const BenchmarkEntry> benchmarks, std::span<const FuzzEntry> fuzz_targets,
           std::span<const ExampleEntry> examples)
    : impl_(std::make_unique<Impl>()) {
  for (const char* arg : args) impl_->args.emplace_back(arg != nullptr ? arg : "");
  impl_->tests = tests;
  impl_->benchmarks = benchmarks;
  impl_->fuzz_targets = fuzz_targets;
  impl_->examples = examples;
}

Main::~Main() = default;

namespace {

// -test.list: the matching names, tests first, in table order.
std::string ListedNames(const internal::NameFilter& list, std::span<const TestEntry> tests,
                        std::span<const ExampleEntry> examples) {
  std::string names;
  for (const TestEntry& test : tests) {
    if (list.SelectsTopLevel(test.name)) names += std::string(test.name) + "\n";
  }
  for (const ExampleEntry& example : examples) {
    if (list.SelectsTopLevel(example.name)) names += std::string(example.name) + "\n";
  }
  return names;
}

// The order of the top-level tests; with -test.shuffle, prints the seed first.
std::vector<std::size_t> TestOrder(const internal::Options& options, std::size_t count) {
  if (options.shuffle == internal::Shuffle::kOff) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    return order;
  }
  std::int64_t seed = options.shuffle_seed;
  if (options.shuffle == internal::Shuffle::kFromClock) {
    seed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  }
  internal::Emit(verb::Sprintf("-test.shuffle %d\n", seed));
  return internal::ShuffledOrder(count, seed);
}

// Benchmarks and fuzz targets are never run: say so, and say when -test.bench
// selects none of them.
void NoteBenchmarks(const internal::Options& options, std::span<const BenchmarkEntry> benchmarks,
                    std::span<const FuzzEntry> fuzz_targets) {
  if (!options.bench_pattern.empty()) {
    const auto selected = std::count_if(benchmarks.begin(), benchmarks.end(), [&](const BenchmarkEntry& b) {
      return options.bench.SelectsTopLevel(internal::RewriteName(b.name));
    });
    if (selected == 0) {
      internal::EmitError("testing: warning: no benchmarks to run\n");
    } else {
      internal::EmitError(
          verb::Sprintf("testing: benchmarks are not run by this runner (-test.bench selects %d)\n", selected));
    }
  } else if (!benchmarks.empty()) {
    internal::EmitError("testing: benchmarks are not run by this runner\n");
  }
  if (!fuzz_targets.empty()) internal::EmitError("testing: fuzz targets are not run by this runner\n");
}

// Runs every round of the tests, then the examples, and ends `session`.
void RunTables(internal::Session& session, std::span<const TestEntry> tests, std::span<const ExampleEntry> examples) {
  const internal::Options& options = session.options();
  const std::vector<std::size_t> order = TestOrder(options, tests.size());
  // -test.cpu asks for one round per entry; with no processor count to set, the
  // rounds are alike.
  const long rounds = static_cast<long>(options.count) * std::max<long>(1, static_cast<long>(options.cpu.size()));
  for (long round = 0; round < rounds && !session.StopStarting(); ++round) {
    internal::UniqueNames names;  // each round runs the same names again
    for (std::size_t i : order) session.RunTest(tests[i], names);
  }
  for (const ExampleEntry& example : examples) session.RunExample(example);
  session.End();
}

}  // namespace

bool Short() { return internal::short_mode; }

int Main::Run() {
  // The run's bookkeeping is the process's (the exit, crash and timeout handlers,
  // the report's write errors): a run inside a test would end it for the outer one,
  // whose exit(0) would then end the program with 0.
  if (internal::run_in_progress) Panic("Main::Run called during a run: a run cannot hold another");
  internal::ReserveStandardStreams();
  internal::ForgetWriteFailure();
  const std::span<const std::string> args = impl_->args;
  const std::string_view program = internal::ProgramName(args);
  auto [options, err] = internal::ParseOptions(args.empty() ? args : args.subspan(1));
  if (err || options.help) {
    const std::string message = err ? err.Message() + "\n" : "";
    internal::EmitError(message + internal::Usage(program, internal::PackagePath()));
    exitCode = err ? 2 : 0;
    internal::NoteVerdictWithoutRun(exitCode);
    return exitCode;
  }
  if (!options.list_pattern.empty()) {
    internal::Emit(ListedNames(options.list, impl_->tests, impl_->examples));
    exitCode = internal::ReportedWriteFailure(program) ? 2 : 0;
    internal::NoteVerdictWithoutRun(exitCode);
    return exitCode;
  }
  NoteBenchmarks(options, impl_->benchmarks, impl_->fuzz_targets);
  exitCode = impl_->RunTests(std::move(options), program);
  internal::NoteVerdict(exitCode);
  return exitCode;
}

int Main::Impl::RunTests(internal::Options options, std::string_view program) {
  internal::short_mode = options.short_mode;
  internal::RecordThrowSites(true);
  internal::run_in_progress = true;
  internal::NoteRunThread();
  internal::WatchExits();
  internal::NoteForks();
  if (!crash_report) crash_report.emplace(internal::WriteRunningReport);
  if (!alt_stack) alt_stack.emplace();
  // Kept while the Main lives, with the tests' records: a handle used after the
  // run is still valid memory, and the misuse is reported.
  internal::Session& session = *sessions.emplace_back(std::make_unique<internal::Session>(std::move(options), program));
  internal::SetRunningSession(&session);
  if (base::Error start_err = session.Start()) {
    internal::SetRunningSession(nullptr);
    internal::EmitError("testing: " + start_err.Message() + "\n");
    internal::run_in_progress = false;
    internal::RecordThrowSites(false);
    return 2;
  }
  RunTables(session, tests, examples);  // the session's tasks and its watchdog have ended when it returns
  const bool failed = session.Failed();
  const bool ran = session.RanAny();
  internal::SetRunningSession(nullptr);
  internal::WatchTheEnd();
  internal::run_in_progress = false;
  internal::RecordThrowSites(false);

  if (!ran) internal::EmitError("testing: warning: no tests to run\n");
  internal::Emit(failed ? "FAIL\n" : "PASS\n");
  if (internal::ReportedWriteFailure(program)) return 2;
  return failed ? 1 : 0;
}

}  // namespace runner
