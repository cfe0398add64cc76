#include "runner/runner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runner/internal/options.h"
#include "runner/internal/report.h"
#include "runner/internal/stdout_capture.h"
#include "runner/internal/tasks.h"

namespace runner {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Thrown by FailNow: unwinds the test function to the top of its task. Not derived
// from std::exception, so that test code catching those lets it through.
struct FailNowUnwind {};

// Thrown by Panic on a runner thread: unwinds the test or example, whose caller
// then reports it and ends the program.
struct PanicUnwind {
  std::string message;
};

// Reports go out as they are made, in one piece each, so that a crash loses none.
std::mutex output_mutex;

void Emit(std::string_view text) {
  const std::lock_guard lock(output_mutex);
  std::cout.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void EmitError(std::string_view text) {
  const std::lock_guard lock(output_mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string& PackagePath() {
  static std::string path;  // a function static: SetPackagePath runs during static initialisation
  return path;
}

std::string_view ProgramName(std::span<const std::string> args) {
  if (args.empty() || args.front().empty()) return "test program";
  std::string_view path = args.front();
  return path.substr(path.find_last_of('/') + 1);  // npos + 1 == 0
}

// Which runner work this thread is doing, for Panic and FailNow.
thread_local T::State* this_thread_test = nullptr;
thread_local bool this_thread_runs_example = false;
// Set while Main::Run runs: Panic from a thread the test started must not run
// static destructors under the feet of the test.
std::atomic<bool> run_in_progress{false};

}  // namespace

class Session;

}  // namespace internal

// One test or subtest: its handle, its outcome and what it recorded. Owned by the
// session (top-level tests) or its parent, and kept until the run ends, so that a
// handle used too late is still valid memory and the misuse can be reported.
struct T::State {
  State(internal::Session& owner, std::string full_name, int nesting)
      : session(owner), name(std::move(full_name)), depth(nesting) {}

  internal::Session& session;
  const std::string name;
  const int depth;  // 0 for a top-level test
  T handle{this};

  mutable std::mutex mu;  // guards everything below
  std::thread::id thread;
  bool failed = false;
  bool finished = false;
  double seconds = 0;
  std::vector<internal::Message> messages;
  std::vector<std::unique_ptr<State>> subtests;

  // Records `message`; false when the test has ended already.
  bool Record(internal::Message message, bool fails) {
    const std::lock_guard lock(mu);
    if (finished) return false;
    messages.push_back(std::move(message));
    if (fails) failed = true;
    return true;
  }
  void MarkFailed() {
    const std::lock_guard lock(mu);
    failed = true;
  }
  bool Failed() const {
    const std::lock_guard lock(mu);
    return failed;
  }
  bool OnOwnThread() const {
    const std::lock_guard lock(mu);
    return thread == std::this_thread::get_id();
  }
  // A new subtest, or null when this test has ended (Run called too late).
  State* AddSubtest(std::string full_name) {
    const std::lock_guard lock(mu);
    if (finished) return nullptr;
    return subtests.emplace_back(std::make_unique<State>(session, std::move(full_name), depth + 1)).get();
  }
};

namespace internal {

// One run of the tables: the options it was given, its task threads, what failed.
class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  ~Session() { tasks_.Close(); }

  void RunTest(const TestEntry& entry) {
    if (!options_.filter.Selects(entry.name)) return;
    T::State& test = *tests_.emplace_back(std::make_unique<T::State>(*this, std::string(entry.name), 0));
    RunOnTask(test, entry.fn);
    std::string block;
    AppendBlock(block, test);
    Emit(block);
    if (test.Failed()) failed_ = true;
    if (auto panic = PanicMessage()) EndWithPanic(*panic);
  }

  bool RunSubtest(T::State& parent, std::string_view name, const std::function<void(T&)>& fn) {
    std::string full_name = parent.name + "/" + std::string(name);
    if (!options_.filter.Selects(full_name)) return true;
    T::State* subtest = parent.AddSubtest(full_name);
    if (subtest == nullptr) {
      ReportLate(parent.name, "Run(" + std::string(name) + ")");
      return false;
    }
    RunOnTask(*subtest, fn);
    const bool passed = !subtest->Failed();
    if (!passed) parent.MarkFailed();
    // A panic ends every test around it. Only the parent's own thread can unwind it;
    // from any other thread the parent ends normally and the panic is reported then.
    if (auto panic = PanicMessage(); panic && parent.OnOwnThread()) throw PanicUnwind{*panic};
    return passed;
  }

  void RunExample(const ExampleEntry& entry) {
    if (!options_.filter.SelectsExample(entry.name)) return;
    if (options_.verbose) Emit(RunLine(entry.name));

    StdoutCapture capture;
    std::optional<std::string> panic;
    const auto start = Clock::now();
    base::Error err = capture.Start();
    if (!err) {
      this_thread_runs_example = true;
      try {
        if (entry.fn != nullptr) entry.fn();
      } catch (PanicUnwind& unwind) {
        panic = std::move(unwind.message);
      }
      this_thread_runs_example = false;
    }
    const std::string captured = capture.Stop();
    const double seconds = SecondsSince(start);

    if (panic) {
      std::string report = ResultLine(0, false, entry.name, seconds) + "panic: " + *panic + "\n";
      if (!TrimSpace(captured).empty()) report += LabelledText("got", TrimSpace(captured));
      Emit(report);
      EndWithPanic(std::nullopt);
    }
    std::optional<std::string> failure;
    if (err) {
      failure = MessageLines(0, {nullptr, 0, err.Message()});
    } else if (entry.fn == nullptr) {
      failure = MessageLines(0, {nullptr, 0, "example has no function"});
    } else {
      failure = CheckExampleOutput(captured, entry.output, entry.unordered);
    }
    if (failure) failed_ = true;
    if (failure || options_.verbose) Emit(ResultLine(0, !failure, entry.name, seconds) + failure.value_or(""));
  }

  // Whether anything failed; call once every test and example has ended.
  bool Failed() const { return failed_ || late_reports_.load(); }

  // A report through a handle whose test has ended: it cannot go in the test's
  // block any more, so it goes to standard error and fails the run.
  void ReportLate(std::string_view name, std::string_view what) {
    late_reports_ = true;
    EmitError("runner: " + std::string(name) + " used after it ended: " + std::string(what) + "\n");
  }

  // Notes the first panic of the run; the tests around it stop when they see it.
  void NotePanic(std::string message) {
    const std::lock_guard lock(panic_mu_);
    if (!panic_) panic_ = std::move(message);
  }

 private:
  // Runs `fn` as the body of `test` on a task of its own and waits for it.
  void RunOnTask(T::State& test, const std::function<void(T&)>& fn) {
    if (options_.verbose) Emit(RunLine(test.name));
    base::Error err = tasks_.Run([&] { RunBody(test, fn); });
    if (err) {
      test.Record({nullptr, 0, err.Message()}, /*fails=*/true);
      Finish(test, 0);
    }
  }

  // The top of a test's task: every way out of the test function ends here.
  void RunBody(T::State& test, const std::function<void(T&)>& fn) {
    {
      const std::lock_guard lock(test.mu);
      test.thread = std::this_thread::get_id();
    }
    T::State* const outer = this_thread_test;  // a pooled thread may run nested bodies
    this_thread_test = &test;
    const auto start = Clock::now();
    try {
      if (fn) {
        fn(test.handle);
      } else {
        test.Record({nullptr, 0, "test has no function"}, /*fails=*/true);
      }
    } catch (const FailNowUnwind&) {
      // FailNow marked the test failed; ending it was the point.
    } catch (PanicUnwind& unwind) {
      test.MarkFailed();
      NotePanic(std::move(unwind.message));
    }
    this_thread_test = outer;
    Finish(test, SecondsSince(start));
  }

  static void Finish(T::State& test, double seconds) {
    const std::lock_guard lock(test.mu);
    test.finished = true;
    test.seconds = seconds;
  }

  // A test's report: its result line, its own messages, then its subtests' blocks.
  // Passed tests show only in verbose mode.
  void AppendBlock(std::string& out, const T::State& test) const {
    const std::lock_guard lock(test.mu);
    if (!test.failed && !options_.verbose) return;
    out += ResultLine(test.depth, !test.failed, test.name, test.seconds);
    for (const Message& message : test.messages) out += MessageLines(test.depth, message);
    for (const auto& subtest : test.subtests) AppendBlock(out, *subtest);
  }

  std::optional<std::string> PanicMessage() {
    const std::lock_guard lock(panic_mu_);
    return panic_;
  }

  // The end of a run with a panic: its message (unless already shown), the verdict,
  // and status 2. Every task thread has ended by now.
  [[noreturn]] void EndWithPanic(const std::optional<std::string>& message) {
    tasks_.Close();
    if (message) Emit("panic: " + *message + "\n");
    Emit("FAIL\n");
    std::exit(2);
  }

  const Options& options_;
  Tasks tasks_;
  std::vector<std::unique_ptr<T::State>> tests_;
  bool failed_ = false;  // the calling thread's own
  std::atomic<bool> late_reports_{false};
  std::mutex panic_mu_;
  std::optional<std::string> panic_;
};

}  // namespace internal

// ---- The test handle ----

void T::Error(std::string_view message, SourceLocation where) {
  if (!state_->Record({where.file_name(), where.line(), std::string(message)}, /*fails=*/true)) {
    state_->session.ReportLate(state_->name, "Error: " + std::string(message));
  }
}

void T::Log(std::string_view message, SourceLocation where) {
  if (!state_->Record({where.file_name(), where.line(), std::string(message)}, /*fails=*/false)) {
    state_->session.ReportLate(state_->name, "Log: " + std::string(message));
  }
}

void T::Fail() { state_->MarkFailed(); }

void T::FailNow() {
  State& test = *state_;
  {
    const std::lock_guard lock(test.mu);
    test.failed = true;
  }
  if (internal::this_thread_test != &test) {
    // Only the test's own thread can be unwound to the end of the test; this
    // unwinds the calling thread instead, and the report says so.
    const std::string what = "FailNow called from a thread other than the test's own";
    if (!test.Record({nullptr, 0, what}, /*fails=*/true)) test.session.ReportLate(test.name, what);
  }
  throw internal::FailNowUnwind{};
}

bool T::Failed() const { return state_->Failed(); }

const std::string& T::Name() const { return state_->name; }

bool T::Run(std::string_view name, std::function<void(T&)> fn) {
  return state_->session.RunSubtest(*state_, name, fn);
}

// ---- Process-wide entry points ----

void SetPackagePath(std::string_view path) { internal::PackagePath() = std::string(path); }

void Panic(std::string_view message) {
  if (internal::this_thread_test != nullptr || internal::this_thread_runs_example) {
    throw internal::PanicUnwind{std::string(message)};
  }
  internal::EmitError("panic: " + std::string(message) + "\n");
  std::fflush(stdout);
  // Other threads of a running test may still use the process: skip the static
  // destructors they could trip over.
  if (internal::run_in_progress) std::_Exit(2);
  std::exit(2);
}

// ---- The run handle ----

struct Main::Impl {
  std::vector<std::string> args;
  std::span<const TestEntry> tests;
  std::span<const BenchmarkEntry> benchmarks;
  std::span<const FuzzEntry> fuzz_targets;
  std::span<const ExampleEntry> examples;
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

int Main::Run() {
  const std::span<const std::string> args = impl_->args;
  const std::string_view program = internal::ProgramName(args);
  auto [options, err] = internal::ParseOptions(args.empty() ? args : args.subspan(1));
  if (err || options.help) {
    const std::string message = err ? err.Message() + "\n" : "";
    internal::EmitError(message + internal::Usage(program, internal::PackagePath()));
    exitCode = err ? 2 : 0;
    return exitCode;
  }
  if (!options.list_pattern.empty()) {
    std::string names;
    for (const TestEntry& test : impl_->tests) {
      if (options.list.SelectsTopLevel(test.name)) names += std::string(test.name) + "\n";
    }
    for (const ExampleEntry& example : impl_->examples) {
      if (options.list.SelectsTopLevel(example.name)) names += std::string(example.name) + "\n";
    }
    internal::Emit(names);
    exitCode = 0;
    return exitCode;
  }
  if (!impl_->benchmarks.empty() || !impl_->fuzz_targets.empty()) {
    internal::EmitError("testing: benchmarks and fuzz targets are not run by this runner\n");
  }

  internal::run_in_progress = true;
  bool failed;
  {
    internal::Session session(options);
    for (const TestEntry& test : impl_->tests) session.RunTest(test);
    for (const ExampleEntry& example : impl_->examples) session.RunExample(example);
    failed = session.Failed();
  }  // the session's task threads have ended here
  internal::run_in_progress = false;

  internal::Emit(failed ? "FAIL\n" : "PASS\n");
  exitCode = failed ? 1 : 0;
  return exitCode;
}

}  // namespace runner
