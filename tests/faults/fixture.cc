// A program built on the runner with one fault compiled into each suite:
//
//   fault_fixture SUITE [runner options...]
//
// The fault tests run it and compare its output and exit status with the files
// under golden/. Source lines of the calls that record messages show in those
// files, so moving code here means refreshing them (see tests/check_golden.sh).
#include <dlfcn.h>
#include <error.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "runner/runner.h"
#include "yaml/yaml.h"

namespace {

[[noreturn]] void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Set once and waited for: the order of events across threads, without timing.
class Flag {
 public:
  void Set() {
    set_ = true;
    set_.notify_all();
  }
  void Wait() const { set_.wait(false); }

 private:
  std::atomic<bool> set_{false};
};

// ---- Teardown: tasks that outlive the test that started them ----

Flag subtest_started;

// A thread of the test's own calls Run with a body that never ends; the test
// returns meanwhile. The run cannot end, and the timeout must still end it.
void TestLeavesASubtestRunning(runner::T& t) {
  std::thread([&t] {
    t.Run("never ends", [](runner::T&) {
      subtest_started.Set();
      SleepForever();
    });
  }).detach();
  subtest_started.Wait();
}

Flag parent_cleaned_up;

// The same with a body that fails after its parent's cleanup: the parent's report waits.
void TestLeavesASubtestThatFailsLater(runner::T& t) {
  std::thread([&t] {
    t.Run("fails later", [](runner::T& t) {
      subtest_started.Set();
      parent_cleaned_up.Wait();
      t.Errorf("failed after the parent's function returned");
    });
  }).detach();
  subtest_started.Wait();
  t.Cleanup([] { parent_cleaned_up.Set(); });
}

void TestRunsNext(runner::T&) {}

constexpr runner::TestEntry kHangingSubtestTests[] = {
    {"TestLeavesASubtestRunning", TestLeavesASubtestRunning},
    {"TestRunsNext", TestRunsNext},
};
constexpr runner::TestEntry kLateSubtestTests[] = {
    {"TestLeavesASubtestThatFailsLater", TestLeavesASubtestThatFailsLater},
    {"TestRunsNext", TestRunsNext},
};

// ---- FailNow and Fatalf from a thread the test started ----

// Runs `work` on a thread of its own and waits for it; says whether that thread's
// destructors ran.
template <class Work>
bool OnHelperThread(Work work) {
  std::atomic<bool> unwound{false};
  struct SetWhenDestroyed {
    std::atomic<bool>& flag;
    ~SetWhenDestroyed() { flag = true; }
  };
  std::thread([&] {
    const SetWhenDestroyed guard{unwound};
    work();
  }).join();
  return unwound;
}

void TestFailNowFromAHelper(runner::T& t) {
  const bool unwound = OnHelperThread([&t] {
    t.FailNow();
    t.Errorf("not reached: FailNow ends the helper's work");
  });
  t.Logf("the test goes on; the helper's destructors ran: %t", unwound);
}

void TestFatalfFromAHelper(runner::T& t) {
  OnHelperThread([&t] {
    t.Fatalf("fatal in a helper: %d", 42);
    t.Errorf("not reached: Fatalf ends the helper's work");
  });
  t.Logf("the test goes on");
}

Flag detached_helper_unwound;

// A detached helper, which nobody waits for: the thread simply ends.
void TestFailNowFromADetachedHelper(runner::T& t) {
  std::thread([&t] {
    struct SetWhenDestroyed {
      ~SetWhenDestroyed() { detached_helper_unwound.Set(); }
    } const guard;
    t.FailNow();
  }).detach();
  detached_helper_unwound.Wait();
}

void TestRunsAfterwards(runner::T& t) { t.Logf("the run went on"); }

constexpr runner::TestEntry kForeignFailNowTests[] = {
    {"TestFailNowFromAHelper", TestFailNowFromAHelper},
    {"TestFatalfFromAHelper", TestFatalfFromAHelper},
    {"TestFailNowFromADetachedHelper", TestFailNowFromADetachedHelper},
    {"TestRunsAfterwards", TestRunsAfterwards},
};

// ---- The runner's unwinding inside the encoders ----

runner::T* hooked_test = nullptr;

// A hook that stops the test that encodes it, or ends the run.
struct StopsTheTest {
  base::Result<std::vector<std::uint8_t>> MarshalText() const { hooked_test->Fatalf("stopped inside the hook"); }
};
struct Panics {
  base::Result<std::vector<std::uint8_t>> MarshalText() const { runner::Panic("panic inside the hook"); }
};

template <class Encode>
void TestStopsInside(runner::T& t, Encode encode) {
  hooked_test = &t;
  const auto [text, err] = encode();
  t.Errorf("not reached: the encoder returned %q, %v", text, err);
}

void TestFailNowInsideJson(runner::T& t) {
  TestStopsInside(t, [] { return json::Marshal(std::vector<StopsTheTest>(1)); });
}
void TestFailNowInsideYaml(runner::T& t) {
  TestStopsInside(t, [] { return yaml::Marshal(std::map<std::string, StopsTheTest>{{"key", {}}}); });
}
void TestPanicInsideJson(runner::T& t) {
  TestStopsInside(t, [] { return json::MarshalIndent(std::vector<Panics>(1), "", "  "); });
}

constexpr runner::TestEntry kUnwindingEncoderTests[] = {
    {"TestFailNowInsideJson", TestFailNowInsideJson},
    {"TestFailNowInsideYaml", TestFailNowInsideYaml},
    {"TestPanicInsideJson", TestPanicInsideJson},
};

// ---- Calls of exit during the run ----

void TestFailsFirst(runner::T& t) { t.Errorf("an earlier failure"); }

void TestExitsWithZero(runner::T& t) {
  t.Logf("recorded before exit");
  std::exit(0);
}

void TestExitsInASubtest(runner::T& t) {
  t.Run("passes", [](runner::T&) {});
  t.Run("exits", [](runner::T& t) {
    t.Errorf("recorded before exit");
    std::exit(0);
  });
}

void TestExitsWithThree(runner::T&) { std::exit(3); }

void TestExitsWith256(runner::T&) { std::exit(256); }  // the low byte reads as success

void TestQuickExits(runner::T& t) {
  t.Logf("recorded before quick_exit");
  std::quick_exit(0);
}

void TestExitsOnAHelperThread(runner::T& t) {
  t.Run("helper", [](runner::T&) { std::thread([] { std::exit(0); }).join(); });
}

// C leaves exit called twice undefined, and the C library lets a second caller end
// the process with its own status while the first one reports: threads of a test
// that call exit(0) at once must end the run like one.
void TestExitsOnThreeThreadsAtOnce(runner::T&) {
  constexpr int kThreads = 3;
  std::atomic<int> ready{0};
  const auto exit_with_the_others = [&ready] {
    ready.fetch_add(1);
    while (ready.load() < kThreads) {
    }
    std::exit(0);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(exit_with_the_others);
  for (std::thread& thread : threads) thread.join();
}

// The same with more threads than any fixed number of exit handlers could cover,
// released together.
void TestExitsOnManyThreadsAtOnce(runner::T&) {
  constexpr int kThreads = 64;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      std::exit(0);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// exit called from inside the C library, past the program's own exit: error()
// with a status (its message without the program's path, which varies).
void TestCallsErrorWithAStatus(runner::T&) {
  error_print_progname = [] {};
  error(3, 0, "giving up");
}

// exec replaces the program, and its verdict with it: /bin/true would end the run
// with 0. Through execl (whose arguments the runner must pass on) and execve.
void TestExecsTrueWithExecl(runner::T& t) {
  t.Logf("recorded before exec");
  execl("/bin/true", "true", nullptr);
  t.Errorf("execl returned");
}

void TestExecsTrueWithExecve(runner::T& t) {
  char name[] = "true";
  char* const argv[] = {name, nullptr};
  execve("/bin/true", argv, environ);
  t.Errorf("execve returned");
}

// daemon ends the calling process with _exit(0), the run going on in a child.
void TestBecomesADaemon(runner::T& t) {
  if (daemon(1, 1) != 0) t.Errorf("daemon failed");
}

// _exit and _Exit end the process at once, running no handlers: during the run they
// end it as quick_exit does, with their own status where it does not read as
// success. A shared library's call is bound by the dynamic linker's lookup, which
// finds the program's definition only where the program exports it.
void TestUnderscoreExitsWithZero(runner::T& t) {
  t.Logf("recorded before _exit");
  ::_exit(0);
}

void TestCallsCExitWithZero(runner::T&) { std::_Exit(0); }

void TestUnderscoreExitsWithThree(runner::T&) { ::_exit(3); }

void TestUnderscoreExitsAsALibraryWould(runner::T&) {
  const auto end = reinterpret_cast<void (*)(int)>(::dlsym(RTLD_DEFAULT, "_exit"));
  end(0);
}

void TestNeverRuns(runner::T& t) { t.Errorf("not reached: exit ended the run"); }

void ExampleExits() {
  std::printf("printed before exit\n");
  std::exit(0);
}

void ExampleExitsOnAHelperThread() {
  std::printf("printed before exit\n");
  std::thread([] { std::exit(0); }).join();
}

constexpr runner::TestEntry kExitingTests[] = {
    {"TestFailsFirst", TestFailsFirst},
    {"TestExitsWithZero", TestExitsWithZero},
    {"TestExitsInASubtest", TestExitsInASubtest},
    {"TestExitsWithThree", TestExitsWithThree},
    {"TestExitsWith256", TestExitsWith256},
    {"TestQuickExits", TestQuickExits},
    {"TestExitsOnAHelperThread", TestExitsOnAHelperThread},
    {"TestExitsOnThreeThreadsAtOnce", TestExitsOnThreeThreadsAtOnce},
    {"TestExitsOnManyThreadsAtOnce", TestExitsOnManyThreadsAtOnce},
    {"TestCallsErrorWithAStatus", TestCallsErrorWithAStatus},
    {"TestExecsTrueWithExecl", TestExecsTrueWithExecl},
    {"TestExecsTrueWithExecve", TestExecsTrueWithExecve},
    {"TestBecomesADaemon", TestBecomesADaemon},
    {"TestUnderscoreExitsWithZero", TestUnderscoreExitsWithZero},
    {"TestCallsCExitWithZero", TestCallsCExitWithZero},
    {"TestUnderscoreExitsWithThree", TestUnderscoreExitsWithThree},
    {"TestUnderscoreExitsAsALibraryWould", TestUnderscoreExitsAsALibraryWould},
    {"TestNeverRuns", TestNeverRuns},
};
constexpr runner::ExampleEntry kExitingExamples[] = {
    {"ExampleExits", ExampleExits, "printed before exit\n", false},
    {"ExampleExitsOnAHelperThread", ExampleExitsOnAHelperThread, "printed before exit\n", false},
};

// ---- Calls of exit after the run ----

Flag run_ended;

// Leaves a thread that calls exit(0) once the run has ended, while the program
// does what it does after a run (a leak check, say): that is no success.
void TestLeavesAThreadThatExits(runner::T&) {
  std::thread([] {
    run_ended.Wait();
    std::exit(0);
  }).detach();
}

// The same through _exit, which runs no exit handler.
void TestLeavesAThreadThatUnderscoreExits(runner::T&) {
  std::thread([] {
    run_ended.Wait();
    ::_exit(0);
  }).detach();
}

[[noreturn]] void LetTheThreadExit(int) {
  run_ended.Set();
  SleepForever();
}

// The program's own exit after the run, with the status it chooses.
[[noreturn]] void ExitWithFive(int) { std::exit(5); }

constexpr runner::TestEntry kExitingLaterTests[] = {{"TestLeavesAThreadThatExits", TestLeavesAThreadThatExits}};
constexpr runner::TestEntry kUnderscoreExitingLaterTests[] = {
    {"TestLeavesAThreadThatUnderscoreExits", TestLeavesAThreadThatUnderscoreExits}};
void TestPasses(runner::T&) {}

constexpr runner::TestEntry kPassingTests[] = {{"TestPasses", TestPasses}};

// ---- Tests that fork ----

// How waitpid's status reads: "exit N" or "signal N".
std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Forks a child that runs `end` and says how it ended. The child's end is its own:
// no report of the run's comes from it.
std::string InAChild(void (*end)()) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    end();
    ::_exit(100);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "fork or waitpid failed";
  return HowItEnded(status);
}

void TestForkedChildrenEnd(runner::T& t) {
  struct Case {
    std::string_view name;
    void (*end)();
    std::string_view ended;
  };
  static constexpr Case kCases[] = {
      {"exit 0", [] { std::exit(0); }, "exit 0"},
      {"exit 3", [] { std::exit(3); }, "exit 3"},
      {"quick_exit 4", [] { std::quick_exit(4); }, "exit 4"},
      {"_exit 5", [] { ::_exit(5); }, "exit 5"},
      {"_Exit 6", [] { std::_Exit(6); }, "exit 6"},
      {"execl false", [] { execl("/bin/false", "false", nullptr); }, "exit 1"},
      {"execlp false", [] { execlp("false", "false", nullptr); }, "exit 1"},
      {"execle false", [] { execle("/bin/false", "false", nullptr, environ); }, "exit 1"},
      {"abort", [] { std::abort(); }, "signal 6"},
      {"segfault", [] { std::raise(SIGSEGV); }, "signal 11"},
  };
  for (const Case& c : kCases) {
    t.Run(c.name, [&c](runner::T& t) {
      if (const std::string ended = InAChild(c.end); ended != c.ended) {
        t.Errorf("the child ended with %s, want %s", ended, c.ended);
      }
    });
  }
}

void ExampleForks() {
  std::printf("before the fork\n");
  const std::string ended = InAChild([] {
    std::printf("in the child\n");
    std::exit(0);
  });
  std::printf("the child ended with %s\n", ended.c_str());
}

// A child made by vfork shares its parent's memory, and may only _exit or exec:
// its _exit must be its own end at once, with nothing of the run's touched.
void TestVforkedChildEnds(runner::T& t) {
  const pid_t child = ::vfork();
  if (child == 0) ::_exit(7);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return t.Errorf("vfork or waitpid failed");
  if (const std::string ended = HowItEnded(status); ended != "exit 7") {
    t.Errorf("the child ended with %s, want exit 7", ended);
  }
}

// An exec that finds nothing to run fails and returns, in the run's process too:
// the program is not replaced, and the run goes on.
void TestExecsWhatCannotRun(runner::T& t) {
  struct Case {
    std::string_view name;
    int (*exec)();
    int error;
  };
  static constexpr Case kCases[] = {
      {"execl missing", [] { return execl("/nonexistent/true", "true", nullptr); }, ENOENT},
      {"execle missing", [] { return execle("/nonexistent/true", "true", nullptr, environ); }, ENOENT},
      {"execlp missing", [] { return execlp("hushval-no-such-program", "x", nullptr); }, ENOENT},
      {"execl not executable", [] { return execl("/etc/passwd", "passwd", nullptr); }, EACCES},
      {"execl a directory", [] { return execl("/", "root", nullptr); }, EACCES},
      {"execv missing",
       [] {
         char name[] = "true";
         char* const argv[] = {name, nullptr};
         return execv("/nonexistent/true", argv);
       },
       ENOENT},
  };
  for (const Case& c : kCases) {
    t.Run(c.name, [&c](runner::T& t) {
      errno = 0;
      const int result = c.exec();
      const int error = errno;
      if (result != -1 || error != c.error) t.Errorf("got %d (errno %d), want -1 (errno %d)", result, error, c.error);
    });
  }
}

constexpr runner::TestEntry kForkingTests[] = {{"TestForkedChildrenEnd", TestForkedChildrenEnd},
                                               {"TestVforkedChildEnds", TestVforkedChildEnds},
                                               {"TestExecsWhatCannotRun", TestExecsWhatCannotRun}};
constexpr runner::ExampleEntry kForkingExamples[] = {
    {"ExampleForks", ExampleForks, "before the fork\nin the child\nthe child ended with exit 0\n", false}};

// ---- Signals that end the process ----

// As a signal from outside comes: to the process, taken by whichever thread.
void TestIsTerminated(runner::T& t) {
  t.Logf("recorded before the signal");
  ::kill(::getpid(), SIGTERM);
  t.Errorf("not reached: SIGTERM ends the process");
}

void TestWritesToAPipeWithoutReader(runner::T& t) {
  int ends[2];
  if (::pipe(ends) != 0) t.Fatalf("pipe failed");
  ::close(ends[0]);
  [[maybe_unused]] const ssize_t written = ::write(ends[1], "x", 1);
  t.Errorf("not reached: the write raised SIGPIPE");
}

void TestRaisesSIGHUP(runner::T& t) {
  std::raise(SIGHUP);
  t.Logf("SIGHUP was ignored");
}

constexpr runner::TestEntry kSignalledTests[] = {
    {"TestIsTerminated", TestIsTerminated},
    {"TestWritesToAPipeWithoutReader", TestWritesToAPipeWithoutReader},
    {"TestRaisesSIGHUP", TestRaisesSIGHUP},
};

// ---- A test's handle used after the run ----

Flag late_reports_made;

// Leaves a thread that reports through the test's handle once the run has ended:
// the handle is still valid memory, and the verdict, given already, cannot stand.
void TestLeavesAThreadWithItsHandle(runner::T& t) {
  std::thread([&t] {
    struct SetWhenDestroyed {
      ~SetWhenDestroyed() { late_reports_made.Set(); }
    } const guard;
    run_ended.Wait();
    t.Errorf("reported after the run");
    t.Logf("logged after the run");
    t.Fail();
    t.Run("started after the run", [](runner::T& t) { t.Errorf("not reached: the run is over"); });
    t.Setenv("SET_AFTER_THE_RUN", "1");
    std::thread([&t] { t.TempDir(); }).join();  // ends that thread, as FailNow ends this one
    t.FailNow();
  }).detach();
}

void LetTheThreadReport(int) {
  run_ended.Set();
  late_reports_made.Wait();
  if (std::getenv("SET_AFTER_THE_RUN") != nullptr) std::printf("Setenv after the run set the variable\n");
}

constexpr runner::TestEntry kLateHandleTests[] = {{"TestLeavesAThreadWithItsHandle", TestLeavesAThreadWithItsHandle}};

// ---- A file opened while standard output is closed ----

// Keeps a file open for writing until the program ends. Were fd 1 closed and free,
// the file would get it, and the reports would go into it as if written.
void TestOpensAFile(runner::T& t) {
  if (::open("/dev/null", O_WRONLY) < 0) t.Errorf("cannot open /dev/null");
}

constexpr runner::TestEntry kFileOpeningTests[] = {{"TestOpensAFile", TestOpensAFile}};

// ---- A Panic swallowed ----

// A Panic whose unwinding the code under test swallows still ends the run.
void SwallowsAPanic(std::string_view message) {
  try {
    runner::Panic(message);
  } catch (...) {
  }
}

void TestSwallowsAPanicInASubtest(runner::T& t) {
  t.Run("swallows", [](runner::T&) { SwallowsAPanic("swallowed in a subtest"); });
  t.Errorf("not reached: the panic ends the test");
}

void ExampleSwallowsAPanic() {
  SwallowsAPanic("swallowed in an example");
  std::printf("printed after the panic\n");
}

constexpr runner::TestEntry kSwallowedPanicTests[] = {
    {"TestSwallowsAPanicInASubtest", TestSwallowsAPanicInASubtest},
    {"TestNeverRunsAfterAPanic", [](runner::T& t) { t.Errorf("not reached: the panic ended the run"); }},
};
constexpr runner::ExampleEntry kSwallowedPanicExamples[] = {
    {"ExampleSwallowsAPanic", ExampleSwallowsAPanic, "printed after the panic\n", false}};

// ---- An exception of an odd kind ----

struct NullMessage : std::exception {
  const char* what() const noexcept override { return nullptr; }
};

void TestThrowsWithANullMessage(runner::T& t) {
  t.Logf("recorded before the throw");
  throw NullMessage();
}

constexpr runner::TestEntry kOddExceptionTests[] = {{"TestThrowsWithANullMessage", TestThrowsWithANullMessage}};

// ---- A test that takes the timeout's signal away, then hangs ----

// The timeout's timer signals one of the real-time signals: a hostile test takes
// them all.
void IgnoreRealTimeSignals() {
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) std::signal(signal, SIG_IGN);
}

void HandleRealTimeSignals() {
  struct sigaction own {};
  own.sa_handler = [](int) {};
  sigemptyset(&own.sa_mask);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) ::sigaction(signal, &own, nullptr);
}

void BlockEverySignal() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

void TestHangsWithoutTheTimeoutSignal(runner::T& t) {
  struct Case {
    std::string_view name;
    void (*take_away)();
  };
  static constexpr Case kCases[] = {
      {"ignored", IgnoreRealTimeSignals},
      {"handled", HandleRealTimeSignals},
      {"blocked", BlockEverySignal},
  };
  for (const Case& c : kCases) {
    t.Run(c.name, [&c](runner::T&) {
      c.take_away();
      for (;;) ::pause();
    });
  }
}

constexpr runner::TestEntry kSignalTakingTests[] = {
    {"TestHangsWithoutTheTimeoutSignal", TestHangsWithoutTheTimeoutSignal}};

// After the run, past the moment the kill timer would have fired: the timeout
// ended with the run, and what the program does next is its own.
void OutliveTheKillTimer(int) {
  std::this_thread::sleep_for(std::chrono::seconds(7));
  std::printf("still alive after the run\n");
}

// ---- Suites ----

// ---- Exit handlers a test leaves ----

// A handler that calls exit(0), or quick_exit(0), once the program ends: C leaves
// that second call undefined and the C library ends with its status, which would
// turn the failed run's 1 into success.
void TestFailsAndLeavesExitZero(runner::T& t) {
  std::atexit([] { std::exit(0); });
  t.Errorf("failed");
}

void TestFailsAndLeavesQuickExitZero(runner::T& t) {
  std::atexit([] { std::quick_exit(0); });
  t.Errorf("failed");
}

// The same where the C library calls exit from within itself, out of the
// program's sight: error(256) ends with a status whose low byte reads as success.
void TestFailsAndLeavesErrorExit(runner::T& t) {
  std::atexit([] {
    error_print_progname = [] {};
    error(256, 0, "giving up");
  });
  t.Errorf("failed");
}

constexpr runner::TestEntry kExitHandlerTests[] = {
    {"TestFailsAndLeavesExitZero", TestFailsAndLeavesExitZero},
    {"TestFailsAndLeavesQuickExitZero", TestFailsAndLeavesQuickExitZero},
    {"TestFailsAndLeavesErrorExit", TestFailsAndLeavesErrorExit},
};

[[noreturn]] void ExitWithTheCode(int code) { std::exit(code); }

// ---- A forked child that returns into the runner ----

// What a forked child does in place of ending itself.
enum class InTheChild { kReturns, kFailsAndReturns, kFailsNow };

// Forks; the child does `what` and comes back from the test's function, the
// parent waits and says how the child ended. Each child ends where it comes back,
// with its own status: it runs neither the parent's cleanup nor the rest of the
// run, whose second verdict would share the parent's standard output.
std::string ForkAndReturnInTheChild(runner::T& t, InTheChild what) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (what == InTheChild::kFailsAndReturns) t.Errorf("failed in the child");
    if (what == InTheChild::kFailsNow) t.FailNow();
    return {};
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "fork or waitpid failed";
  return HowItEnded(status);
}

void TestForkedChildReturns(runner::T& t) {
  struct Case {
    std::string_view name;
    InTheChild what;
    std::string_view ended;
  };
  static constexpr Case kCases[] = {
      {"returns", InTheChild::kReturns, "exit 0"},
      {"fails and returns", InTheChild::kFailsAndReturns, "exit 1"},
      {"fails now", InTheChild::kFailsNow, "exit 1"},
  };
  for (const Case& c : kCases) {
    t.Run(c.name, [&c](runner::T& t) {
      const std::string ended = ForkAndReturnInTheChild(t, c.what);
      if (ended.empty()) return;  // the child
      if (ended != c.ended) t.Errorf("the child ended with %s, want %s", ended, c.ended);
    });
  }
  t.Cleanup([] { std::printf("the parent's cleanup ran\n"); });
  const std::string ended = ForkAndReturnInTheChild(t, InTheChild::kReturns);
  if (ended.empty()) return;
  if (ended != "exit 0") t.Errorf("the child of the test ended with %s, want exit 0", ended);
}

void TestFailsAfterTheForks(runner::T& t) { t.Errorf("failed: the run's one verdict is FAIL"); }

void ExampleForkedChildReturns() {
  std::printf("before the fork\n");
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    std::printf("in the child\n");
    return;
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("the child ended with %s\n", HowItEnded(status).c_str());
}

constexpr runner::TestEntry kReturningChildTests[] = {
    {"TestForkedChildReturns", TestForkedChildReturns},
    {"TestFailsAfterTheForks", TestFailsAfterTheForks},
};
constexpr runner::ExampleEntry kReturningChildExamples[] = {
    {"ExampleForkedChildReturns", ExampleForkedChildReturns,
     "before the fork\nin the child\nthe child ended with exit 0\n", false}};

// ---- A run inside a test ----

// A test that runs a Main of its own: the run's bookkeeping belongs to the process,
// and an inner run's end would be the outer one's (a later exit(0) went unseen and
// ended the program with 0), so it is refused with a panic.
void TestRunsAMainInside(runner::T& t) {
  const char* const args[] = {"inner"};
  runner::Main inner(args, kPassingTests, {}, {}, {});
  const int code = inner.Run();
  t.Errorf("not reached: the inner run returned %d", code);
}

void TestFailsAndExitsWithZero(runner::T& t) {
  t.Errorf("not reached: the panic ended the run");
  std::exit(0);
}

constexpr runner::TestEntry kNestedRunTests[] = {
    {"TestRunsAMainInside", TestRunsAMainInside},
    {"TestFailsAndExitsWithZero", TestFailsAndExitsWithZero},
};

// ---- An example that closes the capture's descriptors ----

// Closes every descriptor above the standard streams, the capture's among them,
// as code about to exec may do. Nothing of the run may then go into the capture's
// file: the reports after it are lost, and the run says so and ends with 2.
void ExampleClosesItsDescriptors() {
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
}

// The same, with files of its own opened on the numbers it closed.
void ExampleReplacesItsDescriptors() {
  for (int fd = 3; fd < 1024; ++fd) ::close(fd);
  for (int i = 0; i < 8; ++i) ::open("/dev/null", O_WRONLY);
  std::printf("printed\n");
}

void ExamplePrintsLater() { std::printf("printed later\n"); }

constexpr runner::ExampleEntry kDescriptorClosingExamples[] = {
    {"ExampleClosesItsDescriptors", ExampleClosesItsDescriptors, "", false},
    {"ExamplePrintsLater", ExamplePrintsLater, "printed later\n", false}};
constexpr runner::ExampleEntry kDescriptorReplacingExamples[] = {
    {"ExampleReplacesItsDescriptors", ExampleReplacesItsDescriptors, "printed\n", false},
    {"ExamplePrintsLater", ExamplePrintsLater, "printed later\n", false}};

// ---- The program's own end after a run that did not pass ----

bool failed_once = false;

void TestFailsTheFirstTime(runner::T& t) {
  if (!std::exchange(failed_once, true)) t.Errorf("failed the first time");
}

constexpr runner::TestEntry kFailingOnceTests[] = {{"TestFailsTheFirstTime", TestFailsTheFirstTime}};

// What a hook may do with a failed run in place of returning its code: end with a
// status reading as success, or run again, which passes. The failure stays.
int ReturnZero(runner::Main&, int) { return 0; }
[[noreturn]] int ExitZero(runner::Main&, int) { std::exit(0); }
[[noreturn]] int UnderscoreExitZero(runner::Main&, int) { ::_exit(0); }
[[noreturn]] int QuickExitZero(runner::Main&, int) { std::quick_exit(0); }
[[noreturn]] int QuickExitThree(runner::Main&, int) { std::quick_exit(3); }  // a failure of its own: kept
int RunAgain(runner::Main& m, int) { return m.Run(); }
int ExecTrue(runner::Main&, int) { return execl("/bin/true", "true", nullptr); }
// The last thread's pthread_exit ends the process through the C library's exit(0).
[[noreturn]] int PthreadExit(runner::Main&, int) { ::pthread_exit(nullptr); }

// A thread left holding a file's lock for good, as one blocked in a write to a
// pipe nobody reads does. The C library's exit does not wait for such a lock; an
// end that keeps a failure must not either.
void LeaveAFileLocked() {
  static std::FILE* const file = std::fopen("/dev/null", "w");
  std::atomic<bool> held{false};
  std::thread([&held] {
    ::flockfile(file);
    std::fputs("buffered", file);
    held = true;
    for (;;) ::pause();
  }).detach();
  while (!held) std::this_thread::yield();
}

void TestFailsLeavingAFileLocked(runner::T& t) {
  LeaveAFileLocked();
  t.Errorf("failed with a file locked");
}

void TestPassesLeavingAFileLocked(runner::T&) { LeaveAFileLocked(); }

constexpr runner::TestEntry kFileLockingTests[] = {{"TestFailsLeavingAFileLocked", TestFailsLeavingAFileLocked}};
// A passing run whose test's handle is used after it, as in handle_after_run.
constexpr runner::TestEntry kLateHandleWithAFileLockedTests[] = {
    {"TestLeavesAThreadWithItsHandle", TestLeavesAThreadWithItsHandle},
    {"TestPassesLeavingAFileLocked", TestPassesLeavingAFileLocked}};

// Ends during the run, and after it from a thread the run left, while another
// thread holds a file's lock for good: the report comes out and the process ends
// without waiting for that lock.
void TestExitsWithZeroLeavingAFileLocked(runner::T& t) {
  LeaveAFileLocked();
  t.Logf("recorded before exit");
  std::exit(0);
}

void TestPanicsLeavingAFileLocked(runner::T&) {
  LeaveAFileLocked();
  runner::Panic("panic with a file locked");
}

// Panic from a thread the test started, while standard output's own lock is held.
void TestPanicsOnAThreadWithStdoutLocked(runner::T&) {
  std::atomic<bool> held{false};
  std::thread([&held] {
    ::flockfile(stdout);
    std::fputs("buffered", stdout);
    held = true;
    for (;;) ::pause();
  }).detach();
  while (!held) std::this_thread::yield();
  std::thread([] { runner::Panic("panic on a thread with standard output locked"); }).join();
}

// The same with the stream the end's report goes to held for good, as LeaveAFileLocked
// holds its file.
void LeaveLocked(std::FILE* file) {
  std::atomic<bool> held{false};
  std::thread([&held, file] {
    ::flockfile(file);
    std::fputs("buffered", file);
    held = true;
    for (;;) ::pause();
  }).detach();
  while (!held) std::this_thread::yield();
}

void TestExitsWithZeroLeavingStdoutLocked(runner::T& t) {
  LeaveLocked(stdout);
  t.Logf("recorded before exit");
  std::exit(0);
}

void TestPanicsLeavingStdoutLocked(runner::T&) {
  LeaveLocked(stdout);
  runner::Panic("panic with standard output locked");
}

void TestPanicsOnAThreadWithStderrLocked(runner::T&) {
  LeaveLocked(stderr);
  std::thread([] { runner::Panic("panic on a thread with standard error locked"); }).join();
}

void TestLeavesAThreadThatExitsAndStderrLocked(runner::T& t) {
  LeaveLocked(stderr);
  TestLeavesAThreadThatExits(t);
}

void TestLeavesAThreadThatExitsAndAFileLocked(runner::T& t) {
  LeaveAFileLocked();
  TestLeavesAThreadThatExits(t);
}

constexpr runner::TestEntry kEndingWithAFileLockedTests[] = {
    {"TestExitsWithZeroLeavingAFileLocked", TestExitsWithZeroLeavingAFileLocked},
    {"TestPanicsLeavingAFileLocked", TestPanicsLeavingAFileLocked},
    {"TestPanicsOnAThreadWithStdoutLocked", TestPanicsOnAThreadWithStdoutLocked},
    {"TestExitsWithZeroLeavingStdoutLocked", TestExitsWithZeroLeavingStdoutLocked},
    {"TestPanicsLeavingStdoutLocked", TestPanicsLeavingStdoutLocked},
    {"TestPanicsOnAThreadWithStderrLocked", TestPanicsOnAThreadWithStderrLocked},
};
constexpr runner::TestEntry kExitingLaterWithAFileLockedTests[] = {
    {"TestLeavesAThreadThatExitsAndAFileLocked", TestLeavesAThreadThatExitsAndAFileLocked}};
constexpr runner::TestEntry kExitingLaterWithStderrLockedTests[] = {
    {"TestLeavesAThreadThatExitsAndStderrLocked", TestLeavesAThreadThatExitsAndStderrLocked}};

// ---- A test's handle used once the program's own end has begun ----

runner::T* ending_handle = nullptr;

// An exit handler, or a static object first used during the run, that reports
// through a passing test's handle while the program ends with 0: later than that
// end's check of the handles, and a failure all the same.
void TestLeavesAnExitHandlerThatReports(runner::T& t) {
  ending_handle = &t;
  std::atexit([] { ending_handle->Errorf("reported from an exit handler"); });
}

void TestLeavesAStaticThatReports(runner::T& t) {
  struct ReportsWhenDestroyed {
    ~ReportsWhenDestroyed() { ending_handle->Errorf("reported from a static destructor"); }
  };
  ending_handle = &t;
  static const ReportsWhenDestroyed reports;
}

constexpr runner::TestEntry kEndingHandleTests[] = {
    {"TestLeavesAnExitHandlerThatReports", TestLeavesAnExitHandlerThatReports},
    {"TestLeavesAStaticThatReports", TestLeavesAStaticThatReports},
};

// ---- A failure whose message cannot be made ----

// Set on a thread, operator new fails there as it does when the system maps no
// more memory.
thread_local bool out_of_memory = false;

// A test that checks a path under memory exhaustion and takes std::bad_alloc as
// that path's outcome: the message of its failure cannot be made, and the
// bad_alloc it gets instead must not hide the failure.
template <class Report>
void FailsWithoutMemory(Report report) {
  try {
    out_of_memory = true;
    report();
  } catch (const std::bad_alloc&) {
  }
  out_of_memory = false;
}

void TestErrorfWithoutMemory(runner::T& t) {
  FailsWithoutMemory([&t] { t.Errorf("the allocation succeeded: %d bytes", 64); });
}

void TestErrorWithoutMemory(runner::T& t) {
  FailsWithoutMemory([&t] { t.Error("the allocation succeeded, which it must not under the limit"); });
}

void TestFatalfWithoutMemory(runner::T& t) {
  FailsWithoutMemory([&t] { t.Fatalf("the allocation succeeded: %d bytes", 64); });
}

constexpr runner::TestEntry kNoMemoryTests[] = {
    {"TestErrorfWithoutMemory", TestErrorfWithoutMemory},
    {"TestErrorWithoutMemory", TestErrorWithoutMemory},
    {"TestFatalfWithoutMemory", TestFatalfWithoutMemory},
    {"TestPasses", TestPasses},
};

struct Suite {
  std::string_view name;
  std::span<const runner::TestEntry> tests;
  std::span<const runner::ExampleEntry> examples;
  void (*after_run)(int code) = nullptr;  // what the program does next; by default it returns the code
  // What the program does in place of returning the code, given the run handle:
  // the status main returns.
  int (*instead_of_return)(runner::Main& m, int code) = nullptr;
};

const Suite kSuites[] = {
    {"subtest_never_ends", kHangingSubtestTests, {}},
    {"subtest_fails_later", kLateSubtestTests, {}},
    {"foreign_failnow", kForeignFailNowTests, {}},
    {"unwinding_encoders", kUnwindingEncoderTests, {}},
    {"swallowed_panic", kSwallowedPanicTests, kSwallowedPanicExamples},
    {"odd_exception", kOddExceptionTests, {}},
    {"exits", kExitingTests, kExitingExamples},
    {"exit_after_run", kExitingLaterTests, {}, LetTheThreadExit},
    {"underscore_exit_after_run", kUnderscoreExitingLaterTests, {}, LetTheThreadExit},
    {"own_exit_after_run", kPassingTests, {}, ExitWithFive},
    {"handle_after_run", kLateHandleTests, {}, LetTheThreadReport},
    {"handle_after_run_with_a_file_locked", kLateHandleWithAFileLockedTests, {}, LetTheThreadReport},
    {"ends_with_a_file_locked", kEndingWithAFileLockedTests, {}},
    {"exit_after_run_with_a_file_locked", kExitingLaterWithAFileLockedTests, {}, LetTheThreadExit},
    {"exit_after_run_with_stderr_locked", kExitingLaterWithStderrLockedTests, {}, LetTheThreadExit},
    {"forks", kForkingTests, kForkingExamples},
    {"forked_child_returns", kReturningChildTests, kReturningChildExamples},
    {"nested_run", kNestedRunTests, {}},
    {"closes_the_capture", kPassingTests, kDescriptorClosingExamples},
    {"replaces_the_capture", kPassingTests, kDescriptorReplacingExamples},
    {"signals", kSignalledTests, {}},
    {"takes_the_timeout_signal", kSignalTakingTests, {}},
    {"outlives_the_timeout", kPassingTests, {}, OutliveTheKillTimer},
    {"opens_a_file", kFileOpeningTests, {}},
    {"exit_handlers", kExitHandlerTests, {}},
    {"exit_handlers_then_exit", kExitHandlerTests, {}, ExitWithTheCode},
    {"failed_run_then_return_zero", kFailingOnceTests, {}, nullptr, ReturnZero},
    {"failed_run_then_exit_zero", kFailingOnceTests, {}, nullptr, ExitZero},
    {"failed_run_then_underscore_exit_zero", kFailingOnceTests, {}, nullptr, UnderscoreExitZero},
    {"failed_run_then_quick_exit_zero", kFailingOnceTests, {}, nullptr, QuickExitZero},
    {"failed_run_then_quick_exit_three", kFailingOnceTests, {}, nullptr, QuickExitThree},
    {"failed_run_then_passing_run", kFailingOnceTests, {}, nullptr, RunAgain},
    {"failed_run_then_exec_true", kFailingOnceTests, {}, nullptr, ExecTrue},
    {"failed_run_then_pthread_exit", kFailingOnceTests, {}, nullptr, PthreadExit},
    {"failed_run_with_a_file_locked_then_exit_zero", kFileLockingTests, {}, nullptr, ExitZero},
    {"failed_run_with_a_file_locked_then_return_zero", kFileLockingTests, {}, nullptr, ReturnZero},
    {"failed_run_with_a_file_locked_then_underscore_exit_zero", kFileLockingTests, {}, nullptr, UnderscoreExitZero},
    // With bad options, or a listing that standard output did not take, in place of
    // a failed run.
    {"no_run_then_return_zero", kPassingTests, {}, nullptr, ReturnZero},
    {"no_run_then_exit_zero", kPassingTests, {}, nullptr, ExitZero},
    {"handle_while_ending", kEndingHandleTests, {}, ExitWithTheCode},
    {"no_memory_for_the_message", kNoMemoryTests, {}},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view suite_name = argc > 1 ? argv[1] : "";
  for (const Suite& suite : kSuites) {
    if (suite.name != suite_name) continue;
    std::vector<const char*> args = {argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    runner::Main m(args, suite.tests, {}, {}, suite.examples);
    const int code = m.Run();
    if (suite.after_run != nullptr) suite.after_run(code);
    if (suite.instead_of_return != nullptr) return suite.instead_of_return(m, code);
    return code;
  }
  std::fprintf(stderr, "usage: %s SUITE [runner options...]\n", argv[0]);
  return 64;
}

// The program's allocation functions, for out_of_memory; the rest as the C++
// library's default ones are.
void* operator new(std::size_t size) {
  if (out_of_memory) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// g++ takes the free here for a mismatch with new where it inlines a delete expression.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
