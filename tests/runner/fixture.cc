// A program built on the runner, with one set of tables per suite:
//   runner_fixture SUITE [runner options...]
// The golden tests run it and compare its output and exit status with the files
// under golden/, which show the source lines of the calls that record messages:
// moving code here means refreshing them (see check_golden.sh).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/runner.h"

namespace {

// The initializer runs before main, so the package path is set before a runner::Main is built. The
// constant's value is not read; it exists to give the call a place at namespace scope.
[[maybe_unused]] const bool kPackagePathSet = [] {
  runner::SetPackagePath("example.com/runner/fixture");
  return true;
}();

// An assertion in the style test code uses: on a mismatch the test stops.
void RequireEqual(runner::T& t, int got, int want) {
  // TestFailNow passes 1 + 1 and 3, which gives "got 2, want 3". The message is recorded on this
  // line, not on the caller's, because the function does not mark itself with Helper().
  if (got != want) t.Fatalf("got %d, want %d", got, want);
}

// ---- Everything passes ----

void TestAdds(runner::T& t) {
  if (2 + 2 != 4) t.Errorf("2 + 2 = %d", 2 + 2);
}

void TestSubtestsPass(runner::T& t) {
  t.Logf("a log line shows in verbose mode only");
  t.Run("first", [](runner::T& t) { t.Logf("my name is %s", t.Name()); });
  // Each lambda's parameter hides the outer t, so a message or a nested Run goes to the innermost
  // subtest.
  t.Run("second", [](runner::T& t) { t.Run("inner", [](runner::T&) {}); });
}

void ExampleHello() { std::printf("hello\n"); }

constexpr runner::TestEntry kPassingTests[] = {{"TestAdds", TestAdds}, {"TestSubtestsPass", TestSubtestsPass}};
// An entry holds the name, the function, the expected output and a flag that is true where the
// order of the output lines does not matter.
constexpr runner::ExampleEntry kPassingExamples[] = {{"ExampleHello", ExampleHello, "hello\n", false}};

// ---- Failures of every kind ----

void TestPasses(runner::T&) {}

void TestErrors(runner::T& t) {
  t.Errorf("%d is not %d", 1, 2);
  // These messages cover the layouts a report has to indent: two lines in one message, then one
  // that begins with a line break and quotes its argument.
  t.Error("a message\nof two lines");
  t.Errorf("\nstarts on the line below:\n%q", "text");
  t.Logf("went on after the errors");
}

void TestFailNow(runner::T& t) {
  t.Logf("before the requirement");
  RequireEqual(t, 1 + 1, 3);
  t.Errorf("not reached: FailNow ends the test");
}

void TestAfterFailNow(runner::T& t) { t.Errorf("later tests still run"); }

void TestSubtests(runner::T& t) {
  t.Logf("parent's log, before the subtests");
  t.Run("passes", [](runner::T&) {});
  t.Run("fails", [](runner::T& t) { t.Errorf("failure in %s", t.Name()); });
  // The result is kept so that the last log line shows what a failure two levels down does to the
  // value Run returns.
  const bool passed = t.Run("nested", [](runner::T& t) {
    t.Run("deeper", [](runner::T& t) { t.Errorf("deep failure"); });
    t.Logf("nested went on");
  });
  t.Logf("parent's log, after the subtests: Run returned %t", passed);
}

void TestFailNowInSubtest(runner::T& t) {
  t.Run("stops", [](runner::T& t) {
    RequireEqual(t, 0, 1);
    t.Errorf("not reached");
  });
  t.Logf("the parent goes on");
}

void TestFailQuietly(runner::T& t) { t.Fail(); }

void TestErrorFromAnotherThread(runner::T& t) {
  // The helper holds t by reference, so it has to be joined before the test function returns.
  std::thread helper([&t] { t.Errorf("reported from a thread the test started"); });
  helper.join();
}

constexpr runner::TestEntry kFailingTests[] = {
    {"TestPasses", TestPasses},           {"TestErrors", TestErrors},
    {"TestFailNow", TestFailNow},         {"TestAfterFailNow", TestAfterFailNow},
    {"TestSubtests", TestSubtests},       {"TestFailNowInSubtest", TestFailNowInSubtest},
    {"TestFailQuietly", TestFailQuietly}, {"TestErrorFromAnotherThread", TestErrorFromAnotherThread},
};

// ---- Examples ----

void TestBeforeTheExamples(runner::T&) {}

// Equal to the expected "matches after trimming\n" only once the white space at both ends is
// dropped.
void ExampleMatches() { std::printf("\n  matches after trimming  \n\n"); }

void ExampleDiffers() { std::printf("got this\nsecond line\n"); }

// Prints b, c, a against an expected a, b, c: the same lines in another order, which the entry's
// true flag allows.
void ExampleUnordered() { std::printf("b\nc\na\n"); }

// Ignoring order does not help here: sorted, the output is a, b and the expectation is a, c.
void ExampleUnorderedDiffers() { std::printf("b\na\n"); }

// Mixes stdio, iostream and a raw write on one descriptor. The expected text is in call order, so
// the buffered parts must reach the descriptor at the right moments.
void ExampleEveryStream() {
  std::printf("1 printf\n");
  std::cout << "2 cout" << std::endl;
  // The text is 8 bytes long. A short or failed write would leave the output incomplete, so the
  // program stops at once.
  if (::write(STDOUT_FILENO, "3 write\n", 8) != 8) std::abort();
  // This line and the next may still sit in a buffer when the function returns, so whoever
  // captures the output has to flush before comparing.
  std::cout << "4 cout, not flushed\n";
  std::fputs("5 fputs, not flushed\n", stdout);
}

// Built once, on first use, and then shared: kExamples takes it as the expected output and
// ExampleLarge prints the same string. The static lives until the program exits, so the reference
// stays valid for both.
const std::string& LargeText() {
  static const std::string text = [] {
    std::string lines;
    // Each line is its number, 90 dots and a line break. The numbers add 88,890 digits to 20000 *
    // 91 bytes, 1,908,890 bytes in all, and make a lost or misplaced line visible.
    for (int i = 0; i < 20000; ++i) lines += std::to_string(i) + std::string(90, '.') + "\n";
    return lines;
  }();
  return text;
}

// Far more than a pipe holds: the capture must keep reading while the example writes.
void ExampleLarge() { std::fputs(LargeText().c_str(), stdout); }

const runner::TestEntry kExampleSuiteTests[] = {{"TestBeforeTheExamples", TestBeforeTheExamples}};
// Cannot be constexpr like most tables here, because LargeText() builds its string at run time,
// during static initialization.
const runner::ExampleEntry kExamples[] = {
    {"ExampleMatches", ExampleMatches, "matches after trimming\n", false},
    {"ExampleDiffers", ExampleDiffers, "want this\nsecond line\n", false},
    {"ExampleUnordered", ExampleUnordered, "a\nb\nc\n", true},
    {"ExampleUnorderedDiffers", ExampleUnorderedDiffers, "a\nc\n", true},
    {"ExampleEveryStream", ExampleEveryStream, "1 printf\n2 cout\n3 write\n4 cout, not flushed\n5 fputs, not flushed\n",
     false},
    {"ExampleLarge", ExampleLarge, LargeText(), false},
};

// ---- Panics ----

void ExampleBeforeThePanic() { std::printf("fine\n"); }

void ExamplePanics() {
  // Not flushed, so the text may still be in stdout's buffer when the panic starts.
  std::printf("printed before the panic\n");
  runner::Panic("cannot encode the record");
}

void ExampleNeverRuns() { std::printf("not reached: the program has ended\n"); }

// The order matters: one example that matches, one that panics, and one whose output would give
// away a run that went on after the panic.
constexpr runner::ExampleEntry kPanickingExamples[] = {
    {"ExampleBeforeThePanic", ExampleBeforeThePanic, "fine\n", false},
    {"ExamplePanics", ExamplePanics, "something else\n", false},
    {"ExampleNeverRuns", ExampleNeverRuns, "", false},
};

void TestPanicsInSubtest(runner::T& t) {
  t.Logf("before the panic");
  t.Run("panics", [](runner::T&) { runner::Panic("unrecoverable state"); });
  // Would show up in the output if the panic ended the subtest alone and Run returned to the
  // parent.
  t.Errorf("not reached: the panic ends the parent too");
}

void TestNeverRuns(runner::T& t) { t.Errorf("not reached: the program has ended"); }

constexpr runner::TestEntry kPanickingTests[] = {{"TestPanicsInSubtest", TestPanicsInSubtest},
                                                 {"TestNeverRuns", TestNeverRuns}};
// Pairs with kPanickingTests: the example's line would appear if examples still ran after a test
// had panicked.
constexpr runner::ExampleEntry kExampleAfterPanickingTests[] = {{"ExampleNeverRuns", ExampleNeverRuns, "", false}};

// ---- Benchmarks and fuzz targets ----

void BenchmarkNothing() {}
void FuzzNothing() {}

constexpr runner::BenchmarkEntry kBenchmarks[] = {{"BenchmarkNothing", BenchmarkNothing}};
constexpr runner::FuzzEntry kFuzzTargets[] = {{"FuzzNothing", FuzzNothing}};

// ---- Misuse of a handle ----

runner::T* first_test_handle = nullptr;

// Leaves the handle's address for TestUsesAnEndedHandle, so this entry has to stay ahead of that
// one in kMisusingTests. Run without it, the next test would find a null pointer.
void TestKeepsItsHandle(runner::T& t) { first_test_handle = &t; }

// Its own handle is unnamed: both calls go through the pointer left by the earlier test, one to
// record a message and one to start a subtest.
void TestUsesAnEndedHandle(runner::T&) {
  first_test_handle->Errorf("reported through the handle of a test that has ended");
  first_test_handle->Run("too late", [](runner::T&) {});
}

void TestFailNowFromAnotherThread(runner::T& t) {
  std::thread helper([&t] {
    // FailNow ends this thread's work, and nothing more: nothing here needs to
    // catch anything.
    t.FailNow();
    t.Errorf("not reached: the helper's work ends at FailNow");
  });
  // Waiting here keeps t alive for as long as the helper uses it and puts the log line below after
  // the helper's FailNow.
  helper.join();
  t.Logf("the test itself goes on");
}

constexpr runner::TestEntry kMisusingTests[] = {
    {"TestKeepsItsHandle", TestKeepsItsHandle},
    {"TestUsesAnEndedHandle", TestUsesAnEndedHandle},
    {"TestFailNowFromAnotherThread", TestFailNowFromAnotherThread},
};

// ---- More misuse: the handle of an ended test, a parent's FailNow ----

runner::T* ended_test_handle = nullptr;

// As with TestKeepsItsHandle, the next test in the table depends on this one having run first.
void TestEndsAndLeavesItsHandle(runner::T& t) { ended_test_handle = &t; }

void TestUsesTheEndedHandleMore(runner::T&) {
  // Fail returns to its caller, so FailNow below is reached and both calls are tried on the ended
  // handle.
  ended_test_handle->Fail();
  ended_test_handle->FailNow();  // unwinds this test, which must not pass for it
}

void TestSubtestCallsParentsFailNow(runner::T& t) {
  // The subtest's own handle is unnamed and t is the parent's, so FailNow is called on one test
  // from within the body of another.
  t.Run("calls the parent's FailNow", [&t](runner::T&) { t.FailNow(); });
  t.Logf("the parent goes on: its own task was not unwound");
}

constexpr runner::TestEntry kMoreMisusingTests[] = {
    {"TestEndsAndLeavesItsHandle", TestEndsAndLeavesItsHandle},
    {"TestUsesTheEndedHandleMore", TestUsesTheEndedHandleMore},
    {"TestSubtestCallsParentsFailNow", TestSubtestCallsParentsFailNow},
};

// ---- Subtest names made unique and printable ----

void TestNames(runner::T& t) {
  // Logs the name as the handle reports it, which can differ from the one given to Run. It
  // captures nothing, so all the subtests can share it.
  const auto log_name = [](runner::T& t) { t.Logf("%s", t.Name()); };
  // The names cover white space, control characters, invisible and wide Unicode spaces, a byte
  // that is not valid UTF-8, a slash, quotes, empty names and repeats. The literal "dup#01" stands
  // between repeats of "dup", where it can clash with a numbered name made for one of them.
  for (std::string_view name : {"two words", "tab\there", "new\nline", "bell\a", "esc\x1b[31m", "del\x7f",
                                "zero\u200bwidth", "nbsp\u00a0ideographic\u3000space", "caf\u00e9", "bad\xffutf8",
                                "slash/kept", "quote\"and\\backslash", "", "", "dup", "dup", "dup#01", "dup"}) {
    t.Run(name, log_name);
  }
  // Uniqueness is per parent: the same name under two parents stays as it is.
  t.Run("a", [&log_name](runner::T& t) { t.Run("x", log_name); });
  t.Run("b", [&log_name](runner::T& t) { t.Run("x", log_name); });
}

constexpr runner::TestEntry kNamingTests[] = {{"TestNames", TestNames}};

// ---- Exceptions that escape ----

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void TestThrows(runner::T& t) {
  t.Logf("before the throw");
  // The quotes inside the text show how a report treats them when it prints the exception's
  // message.
  throw std::runtime_error("cannot open \"config.yaml\"");
}

void TestThrowsInSubtest(runner::T& t) {
  t.Logf("before the subtests");
  t.Run("passes", [](runner::T&) {});
  t.Run("nested", [](runner::T& t) {
    // ConfigError is a type of this program derived from std::runtime_error: a handler for
    // std::exception catches it and can read its text, while its dynamic type remains its own.
    t.Run("throws", [](runner::T&) { throw ConfigError("missing key \"token\""); });
    t.Errorf("not reached: the exception ends the parents too");
  });
  t.Errorf("not reached");
}

// An int has no what() and does not derive from std::exception, so only a handler for int or a
// catch-all can stop it.
void TestThrowsAnInt(runner::T&) { throw 42; }

void ExampleThrows() {
  std::printf("printed before the throw\n");
  throw std::out_of_range("index 3 of 2");
}

constexpr runner::TestEntry kThrowingTests[] = {
    {"TestThrows", TestThrows},
    {"TestThrowsInSubtest", TestThrowsInSubtest},
    {"TestThrowsAnInt", TestThrowsAnInt},
    {"TestNeverRuns", TestNeverRuns},
};
constexpr runner::ExampleEntry kThrowingExamples[] = {
    {"ExampleThrows", ExampleThrows, "", false},
    {"ExampleNeverRuns", ExampleNeverRuns, "", false},
};

// ---- Crash signals ----

void TestSegfaultInSubtest(runner::T& t) {
  t.Run("raises", [](runner::T& t) { std::raise(SIGSEGV), t.Fail(); });  // no tail call: the frame stays
}

void TestAborts(runner::T&) { std::abort(); }

// Raises the signal instead of dividing: an integer division by zero is undefined behaviour and
// need not trap on every processor.
void TestDividesByZero(runner::T& t) { std::raise(SIGFPE), t.Fail(); }  // no tail call: the frame stays

void TestCrashesOnItsHelperThread(runner::T&) {
  // raise signals the calling thread, so the crash happens on the helper while the test's thread
  // waits in join. Exit status 99 would show that raise had returned.
  std::thread helper([] { std::raise(SIGBUS), std::_Exit(99); });  // no tail call: the frame stays
  helper.join();
}

// Each level keeps its frame in use after the call, so the recursion cannot become a loop.
int Recurse(int depth) {
  // Each level takes at least 1 KiB of stack, so a stack of 8 MiB is used up after at most about
  // 8000 calls, long before depth could overflow. volatile keeps the compiler from dropping the
  // array.
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // depth starts at 0 and grows, so the condition does not end the recursion; the stack does.
  // Reading frame[0] after the call returns is what keeps the frame in use.
  return depth >= 0 ? Recurse(depth + 1) + frame[0] : 0;
}

// Recurse runs first, as an argument, so the crash comes before Logf is entered.
void TestOverflowsItsStack(runner::T& t) { t.Logf("%d", Recurse(0)); }

constexpr runner::TestEntry kCrashingTests[] = {
    {"TestSegfaultInSubtest", TestSegfaultInSubtest}, {"TestAborts", TestAborts},
    {"TestDividesByZero", TestDividesByZero},         {"TestCrashesOnItsHelperThread", TestCrashesOnItsHelperThread},
    {"TestOverflowsItsStack", TestOverflowsItsStack}, {"TestNeverRuns", TestNeverRuns},
};

// ---- Hanging: ended by -test.timeout ----

[[noreturn]] void SleepForever() {
  // The loop matters: a single sleep would return after an hour, and a [[noreturn]] function must
  // not return.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void TestQuick(runner::T&) {}

void TestHangsInSubtest(runner::T& t) {
  // The parent waits inside Run while the subtest sleeps, so both are unfinished when the timeout
  // strikes.
  t.Run("sleeps", [](runner::T&) { SleepForever(); });
}

void ExampleHangs() {
  // Not flushed, so a report made at the timeout has to find this text in stdout's buffer.
  std::printf("printed, then the example hangs\n");
  SleepForever();
}

// The quick test ends before the hanging one starts, so a report has a finished test to tell from
// the running ones.
constexpr runner::TestEntry kHangingTests[] = {
    {"TestQuick", TestQuick},
    {"TestHangsInSubtest", TestHangsInSubtest},
};
constexpr runner::ExampleEntry kHangingExamples[] = {{"ExampleHangs", ExampleHangs, "", false}};

// ---- Repeated and shuffled runs ----

int runs_of_counted = 0;

// The counter is a plain global that is not reset, so repeats within one process log run 1, run 2
// and so on. It has no lock and relies on the repeats not overlapping.
void TestCounted(runner::T& t) {
  ++runs_of_counted;
  t.Logf("run %d", runs_of_counted);
  t.Run("sub", [](runner::T&) {});
}

void ExampleOnce() { std::printf("once\n"); }

constexpr runner::TestEntry kCountedTests[] = {{"TestCounted", TestCounted}, {"TestAdds", TestAdds}};
constexpr runner::ExampleEntry kCountedExamples[] = {{"ExampleOnce", ExampleOnce, "once\n", false}};

// One empty body serves all eight names in kShuffledTests, so runs can differ in nothing but the
// order.
void TestOrdered(runner::T&) {}

// Listed in alphabetical order, so a shuffled run is easy to recognize in the output.
constexpr runner::TestEntry kShuffledTests[] = {
    {"TestA", TestOrdered}, {"TestB", TestOrdered}, {"TestC", TestOrdered}, {"TestD", TestOrdered},
    {"TestE", TestOrdered}, {"TestF", TestOrdered}, {"TestG", TestOrdered}, {"TestH", TestOrdered},
};
constexpr runner::ExampleEntry kShuffledExamples[] = {{"ExampleHello", ExampleHello, "hello\n", false}};

// ---- A subtest that outlives its parent ----

std::thread late_helper;

// Returns while its subtest "slow" is still running on another thread. The thread object is a
// global so that it outlives this function and the next test can join it. The helper goes on using
// t through Run after the body has returned.
void TestStartsASubtestItDoesNotWaitFor(runner::T& t) {
  std::atomic<bool> started{false};
  late_helper = std::thread([&t, &started] {
    t.Run("slow", [&started](runner::T& t) {
      // The last use of started, which is a local of the test function. The test spins until it
      // sees true, so the variable is not touched after it has gone.
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its parent's report waits
      // Fails the subtest about 100 ms after it started, when the parent's body has normally
      // returned, so the parent's result cannot be settled at that return.
      t.Fail();
    });
  });
  while (!started) std::this_thread::yield();
}

// Has to run after the test that starts the thread: joining an empty std::thread throws, and
// destroying one that was not joined ends the program through std::terminate.
void TestJoinsTheHelper(runner::T&) { late_helper.join(); }

constexpr runner::TestEntry kLateSubtestTests[] = {
    {"TestStartsASubtestItDoesNotWaitFor", TestStartsASubtestItDoesNotWaitFor},
    {"TestJoinsTheHelper", TestJoinsTheHelper},
};

// ---- Options a test reads ----

int runs_of_short_mode = 0;

void TestShortMode(runner::T& t) {
  ++runs_of_short_mode;
  // Short() is read inside the test, once the runner has been built from the arguments. The count
  // tells repeated runs apart.
  t.Logf("run %d, short mode %t", runs_of_short_mode, runner::Short());
}

constexpr runner::TestEntry kOptionTests[] = {{"TestShortMode", TestShortMode}};

// ---- Skipping ----

void TestSkips(runner::T& t) {
  // Registered before the skip, since nothing after Skip runs. The log line then shows that the
  // skipped state can be seen from within a cleanup.
  t.Cleanup([&t] { t.Logf("a cleanup sees Skipped() %t", t.Skipped()); });
  t.Logf("before the skip");
  t.Skip("not on this machine");
  t.Errorf("not reached: Skip ends the test");
}

void TestSkipf(runner::T& t) { t.Skipf("needs %d processors", 64); }

void TestSkipNowSaysNothing(runner::T& t) { t.SkipNow(); }

void TestSkippedSubtest(runner::T& t) {
  // Skips the subtest alone. The result of Run and the parent's own Skipped() are logged below to
  // show how far the skip reaches.
  const bool passed = t.Run("skipped", [](runner::T& t) { t.Skip("only this subtest"); });
  t.Run("runs", [](runner::T& t) { t.Logf("the next subtest still runs"); });
  t.Logf("Run returned %t for the skipped subtest; the parent is skipped: %t", passed, t.Skipped());
}

void TestFailsThenSkips(runner::T& t) {
  // The failure is recorded first, so the skip that follows meets a test that has already failed.
  t.Errorf("a failure first");
  t.Skip("a skip does not undo it");
}

constexpr runner::TestEntry kSkippingTests[] = {
    {"TestSkips", TestSkips},
    {"TestSkipf", TestSkipf},
    {"TestSkipNowSaysNothing", TestSkipNowSaysNothing},
    {"TestSkippedSubtest", TestSkippedSubtest},
    {"TestFailsThenSkips", TestFailsThenSkips},
};

// ---- Cleanup, TempDir, Setenv ----

void TestCleanupOrder(runner::T& t) {
  t.Cleanup([&t] { t.Logf("registered first, runs last"); });
  t.Cleanup([&t] { t.Logf("registered second, runs first"); });
  t.Run("sub", [](runner::T& t) {
    // Here t is the subtest's handle, so the cleanup belongs to the subtest and not to the test
    // around it.
    t.Cleanup([&t] { t.Logf("the subtest's cleanup runs when the subtest ends"); });
    t.Logf("the subtest's body ends");
  });
  t.Logf("the test's body ends");
}

void TestCleanupAfterFailNow(runner::T& t) {
  t.Cleanup([&t] { t.Logf("runs after FailNow"); });
  t.Fatalf("stops here");
}

void TestCleanupFails(runner::T& t) {
  t.Cleanup([&t] { t.Logf("the cleanup registered before still runs"); });
  // Registered second and so run first: its FailNow ends this cleanup, and the one registered
  // above it must still get its turn.
  t.Cleanup([&t] {
    t.Errorf("a failure in a cleanup fails the test");
    t.FailNow();
    t.Errorf("not reached: FailNow ends the cleanup");
  });
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any error counts
// as absence, a directory that may not be searched included.
bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Paths left behind for TestTempDirIsGone, which can look for them only after TestTempDir and its
// cleanup have ended.
std::string first_temp_dir;
std::string outside_dir;

void TestTempDir(runner::T& t) {
  const std::string a = t.TempDir();
  const std::string b = t.TempDir();
  t.Logf("two calls, two directories: %t; both exist: %t", a != b, Exists(a) && Exists(b));
  // Takes the path apart from the end: for /tmp/TestTempDirX/001 the base is /tmp/TestTempDirX,
  // its last part is TestTempDirX and the number is 001.
  const std::string base = a.substr(0, a.rfind('/'));
  t.Logf("named after the test: %t, numbered: %s", base.substr(base.rfind('/') + 1).starts_with("TestTempDir"),
         a.substr(a.rfind('/') + 1));
  // A tree with a link to a directory outside it: removing the tree keeps what the link points to.
  char outside[] = "/tmp/runner_fixture_outsideXXXXXX";
  // mkdtemp writes the final name over the six X's, so it needs a writable array and not a string
  // literal.
  if (::mkdtemp(outside) == nullptr) t.Fatalf("mkdtemp: %s", std::strerror(errno));
  outside_dir = outside;
  // This file is the evidence: if the removal followed the link created below, it would be gone
  // when the next test looks.
  std::FILE* kept = std::fopen((outside_dir + "/kept").c_str(), "w");
  if (kept == nullptr) t.Fatalf("cannot write in %s", outside_dir);
  std::fclose(kept);
  // The link lies one level down, so the removal meets it while descending into the tree and not
  // at the top.
  if (::mkdir((a + "/deeper").c_str(), 0700) != 0 || ::symlink(outside, (a + "/deeper/link").c_str()) != 0) {
    t.Fatalf("cannot fill %s: %s", a, std::strerror(errno));
  }
  first_temp_dir = a;
}

void TestTempDirIsGone(runner::T& t) {
  // Checks both the directory and the base above it, then the file behind the link. It reads the
  // globals set by TestTempDir, so it has to follow that test.
  t.Logf("the directories of TestTempDir are gone: %t; what a link in them pointed to is kept: %t",
         !Exists(first_temp_dir) && !Exists(first_temp_dir.substr(0, first_temp_dir.rfind('/'))),
         Exists(outside_dir + "/kept"));
  // rmdir removes only empty directories, so the file goes first. The outside directory did not
  // come from TempDir, so the fixture removes it itself.
  std::remove((outside_dir + "/kept").c_str());
  ::rmdir(outside_dir.c_str());
}

// The quotes tell a variable that is set but empty, shown as "", from one that is not set at all.
std::string EnvironmentValue(const char* key) {
  const char* value = std::getenv(key);
  return value != nullptr ? "\"" + std::string(value) + "\"" : "unset";
}

void TestSetenv(runner::T& t) {
  ::setenv("RUNNER_FIXTURE_SET", "before", 1);
  ::unsetenv("RUNNER_FIXTURE_UNSET");
  t.Run("sets", [](runner::T& t) {
    t.Setenv("RUNNER_FIXTURE_SET", "during");
    t.Setenv("RUNNER_FIXTURE_UNSET", "during");
    // A second change to the same variable: undoing only this call would leave "during" behind,
    // while the state before the subtest was unset.
    t.Setenv("RUNNER_FIXTURE_UNSET", "twice");
    t.Logf("in the subtest: %s and %s", EnvironmentValue("RUNNER_FIXTURE_SET"),
           EnvironmentValue("RUNNER_FIXTURE_UNSET"));
  });
  t.Logf("after it: %s and %s", EnvironmentValue("RUNNER_FIXTURE_SET"), EnvironmentValue("RUNNER_FIXTURE_UNSET"));
  t.Run("bad key", [](runner::T& t) {
    // A name with '=' in it is not valid for an environment variable, and the system's setenv
    // refuses it.
    t.Setenv("A=B", "x");
    t.Errorf("not reached: a key that cannot be set ends the test");
  });
}

constexpr runner::TestEntry kCleanupTests[] = {
    {"TestCleanupOrder", TestCleanupOrder},   {"TestCleanupAfterFailNow", TestCleanupAfterFailNow},
    {"TestCleanupFails", TestCleanupFails},   {"TestTempDir", TestTempDir},
    {"TestTempDirIsGone", TestTempDirIsGone}, {"TestSetenv", TestSetenv},
};

// ---- Helpers: messages show the first caller that is not one ----

void CheckPositive(runner::T& t, int n) {
  t.Helper();
  if (n <= 0) t.Errorf("%d is not positive", n);
}

// Two marked functions in a row: for {1, 0} only the 0 is reported, as "0 is not positive", and
// the search for the line passes both CheckPositive and CheckAll to reach the test.
void CheckAll(runner::T& t, std::initializer_list<int> ns) {
  t.Helper();
  for (int n : ns) CheckPositive(t, n);
}

// Once inlined, the function has no stack frame of its own, so return addresses alone do not tell
// it from its caller.
[[gnu::always_inline]] inline void CheckInlined(runner::T& t) {
  t.Helper();
  t.Error("reported from a helper the compiler inlined");
}

void LogPlainly(runner::T& t) { t.Logf("a function that is no helper keeps its own line"); }

// The mark on this function has no effect on the line shown: the message comes from LogPlainly,
// which is not marked, so the search stops there.
void CallsPlainFunction(runner::T& t) {
  t.Helper();
  LogPlainly(t);
}

void TestHelpers(runner::T& t) {
  CheckPositive(t, -1);
  CheckAll(t, {1, 0});
  CheckInlined(t);
  CallsPlainFunction(t);
  t.Errorf("the test's own message");
}

void TestHelperIsTheTest(runner::T& t) {
  t.Helper();  // the test function itself: the search stops at it
  CheckPositive(t, -2);
}

void RequirePositive(runner::T& t, int n) {
  t.Helper();
  if (n <= 0) t.Fatalf("%d: cannot go on", n);
}

// Both this function and the lambda are marked, so "case 3 failed" is shown at the line that
// called RunCase. The lambda copies n and does not refer to the parameter.
void RunCase(runner::T& t, std::string_view name, int n) {
  t.Helper();
  t.Run(name, [n](runner::T& t) {
    t.Helper();
    if (n != 0) t.Errorf("case %d failed", n);
  });
}

void TestHelpersInSubtests(runner::T& t) {
  t.Run("marked lambda", [](runner::T& t) {
    t.Helper();
    t.Errorf("reported where the parent called Run");
  });
  RunCase(t, "through a helper", 3);
  t.Run("fatal", [](runner::T& t) {
    // This lambda is not marked, so it is the first caller that is no helper and the message shows
    // this line.
    RequirePositive(t, 0);
    t.Errorf("not reached");
  });
}

constexpr runner::TestEntry kHelperTests[] = {
    {"TestHelpers", TestHelpers},
    {"TestHelperIsTheTest", TestHelperIsTheTest},
    {"TestHelpersInSubtests", TestHelpersInSubtests},
};

// ---- Where escaping exceptions were thrown ----

int ParsePort(const std::string& text) {
  // An empty text is refused here, by a throw in this program's own code. Text that is no number
  // would instead throw from inside std::stoi.
  if (text.empty()) throw std::invalid_argument("empty port");
  return std::stoi(text);
}

// at() checks the index, so fewer than two fields throw std::out_of_range inside the library. With
// {"host", ""} the call gets through and ParsePort throws; with {"host"} ParsePort is not reached.
int ReadPort(const std::vector<std::string>& fields) { return ParsePort(fields.at(1)); }

void TestThrowsTwoCallsDown(runner::T& t) { t.Logf("port %d", ReadPort({"host", ""})); }

void TestThrowsFromTheLibrary(runner::T& t) { t.Logf("port %d", ReadPort({"host"})); }

void TestRethrows(runner::T&) {
  try {
    ParsePort("");
  } catch (const std::exception&) {
    throw;  // where it was thrown first is what counts
  }
}

void TestCatchesOneThrowsAnother(runner::T&) {
  try {
    ParsePort("");
  } catch (const std::exception& e) {
    // A new exception with its own throw site, this line, unlike the plain rethrow above. Its text
    // becomes "reading the port: empty port".
    throw std::runtime_error(std::string("reading the port: ") + e.what());
  }
}

constexpr runner::TestEntry kThrowSiteTests[] = {
    {"TestThrowsTwoCallsDown", TestThrowsTwoCallsDown},
    {"TestThrowsFromTheLibrary", TestThrowsFromTheLibrary},
    {"TestRethrows", TestRethrows},
    {"TestCatchesOneThrowsAnother", TestCatchesOneThrowsAnother},
};

// ---- Reports in the order things happened ----

void TestOrderOfEvents(runner::T& t) {
  t.Logf("the parent, first");
  t.Run("child", [&t](runner::T& child) {
    child.Logf("the child");
    // Logs to the parent's handle while the child is still running, so a report that grouped
    // messages by test would lose the real order.
    std::thread helper([&t] { t.Logf("the parent again, from its thread,\nwhile the child runs"); });
    // The join fixes the order: without it the parent's line and the child's error below could
    // come either way round.
    helper.join();
    child.Errorf("the child, after the parent's line");
    child.Run("grandchild", [](runner::T& t) { t.Logf("the grandchild"); });
  });
  t.Logf("the parent, after the child failed");
  // Records nothing itself, between two messages of the parent.
  t.Run("quiet", [](runner::T&) {});
  t.Errorf("the parent, last");
}

constexpr runner::TestEntry kOrderTests[] = {{"TestOrderOfEvents", TestOrderOfEvents}};

// ---- What a crash or a timeout shows of what was recorded ----

void TestLogsThenCrashes(runner::T& t) {
  t.Logf("before the subtests");
  // A subtest that has ended with a message of its own, next to the crashing one whose messages
  // were recorded but not yet concluded.
  t.Run("passes", [](runner::T& t) { t.Logf("a passing subtest's message"); });
  t.Run("crashes", [](runner::T& t) {
    t.Logf("the last message before the crash");
    t.Errorf("a failure before the crash\nof two lines");
    std::raise(SIGSEGV);
  });
}

void TestLogsThenHangs(runner::T& t) {
  t.Logf("before the subtest");
  t.Run("sleeps", [](runner::T& t) {
    t.Logf("the last message before the hang");
    SleepForever();
  });
}

// The crash and the hang have separate tables because neither test returns to let another follow
// it.
constexpr runner::TestEntry kLoggingCrashTests[] = {{"TestLogsThenCrashes", TestLogsThenCrashes}};
constexpr runner::TestEntry kLoggingHangTests[] = {{"TestLogsThenHangs", TestLogsThenHangs}};

// ---- A crash inside an example: what it printed so far is shown ----

void ExampleCrashes() {
  std::printf("printed and flushed,\n");
  // Splits the output over two places: the first line has reached the descriptor, the second stays
  // in the process's own buffer when the signal comes.
  std::fflush(stdout);
  std::printf("printed and still in stdout's buffer\n");
  std::raise(SIGSEGV), std::fflush(stdout);  // no tail call: the frame stays
}

// A process it started keeps its output open: the report waits for nothing and
// shows all it printed.
void ExampleCrashesWhileAChildHoldsItsOutput() {
  std::printf("printed before the fork\n");
  // Empties the buffer before the fork, since the child would otherwise start with its own copy of
  // the unprinted text.
  std::fflush(stdout);
  // Read before the fork so that the child can compare: once the fixture dies the child gets
  // another parent and getppid() changes.
  const pid_t parent = ::getpid();
  if (::fork() == 0) {
    while (::getppid() == parent) ::sleep(1);  // ends soon after the fixture
    // Leaves without running the exit handlers and static destructors that the child inherited
    // from the fixture.
    std::_Exit(0);
  }
  std::raise(SIGSEGV), std::fflush(stdout);  // no tail call: the frame stays
}

constexpr runner::ExampleEntry kCrashingExamples[] = {
    {"ExampleCrashes", ExampleCrashes, "", false},
    {"ExampleCrashesWhileAChildHoldsItsOutput", ExampleCrashesWhileAChildHoldsItsOutput, "", false},
    {"ExampleNeverRuns", ExampleNeverRuns, "", false},
};

// ---- Cleanups that are helpers, or that throw ----

void CheckClosed(runner::T& t, bool closed) {
  t.Helper();
  if (!closed) t.Errorf("the resource was left open");
}

// Registers its check as a helper would: a failure shows the caller of OpenResource.
void OpenResource(runner::T& t) {
  t.Helper();
  t.Cleanup([&t] {
    t.Helper();
    // Passing false makes the check fail each time. CheckClosed, this lambda and OpenResource are
    // all marked, so the search leads on to the line in the test that called OpenResource.
    CheckClosed(t, false);
  });
}

void TestHelpersInCleanups(runner::T& t) {
  OpenResource(t);
  t.Cleanup([&t] {
    t.Helper();
    t.Errorf("a cleanup marked as a helper reports where it was registered");
  });
  // The contrast to the two cleanups above: without Helper() the message stays at this line.
  t.Cleanup([&t] { t.Errorf("one that is not reports its own line"); });
}

void TestThrowsInCleanup(runner::T& t) {
  // The body itself ends normally, so the exception comes out of the cleanup and not out of the
  // test function.
  t.Cleanup([] { throw std::runtime_error("cannot remove the lock file"); });
}

constexpr runner::TestEntry kCleanupReportTests[] = {
    {"TestHelpersInCleanups", TestHelpersInCleanups},
    {"TestThrowsInCleanup", TestThrowsInCleanup},
};

// ---- Thrown on another thread, rethrown by the test ----

// As a thread pool hands a task's exception back to whoever waits for it.
void RunOnAThread(const std::function<void()>& task) {
  // Holds a reference to the exception object, which keeps it alive after the worker has ended.
  std::exception_ptr thrown;
  std::thread worker([&] {
    try {
      task();
    } catch (...) {
      // An exception that left the thread's function would end the program through std::terminate,
      // so everything is caught here and carried over.
      thrown = std::current_exception();
    }
  });
  worker.join();
  // Read after the join, so no lock is needed. The pointer is null when the task returned
  // normally, and rethrow_exception must not be given a null one.
  if (thrown) std::rethrow_exception(thrown);
}

void TestRethrowsWhatAThreadThrew(runner::T&) {
  RunOnAThread([] { ParsePort(""); });
}

void TestRethrowsAnExceptionMadeWithoutAThrow(runner::T&) {
  // No throw statement in this program made the exception, so there is no line of its own to show
  // as the place it was thrown.
  std::rethrow_exception(std::make_exception_ptr(std::runtime_error("never thrown")));
}

constexpr runner::TestEntry kRethrowingTests[] = {
    {"TestRethrowsWhatAThreadThrew", TestRethrowsWhatAThreadThrew},
    {"TestRethrowsAnExceptionMadeWithoutAThrow", TestRethrowsAnExceptionMadeWithoutAThrow},
};

// ---- A temporary directory that the test made read-only ----

std::string read_only_temp_dir;

void TestMakesItsTempDirReadOnly(runner::T& t) {
  // Kept in a global so that the next test can look for the directory after this one's cleanup.
  read_only_temp_dir = t.TempDir();
  const std::string fixture = read_only_temp_dir + "/fixture";
  if (::mkdir(fixture.c_str(), 0700) != 0) t.Fatalf("mkdir: %s", std::strerror(errno));
  std::FILE* file = std::fopen((fixture + "/config.yaml").c_str(), "w");
  if (file == nullptr) t.Fatalf("cannot write in %s", fixture);
  std::fclose(file);
  // Mode 0500 takes away the right to write, which an ordinary user needs on a directory to remove
  // its entries. The file has to exist before this, as it could not be created afterwards.
  if (::chmod(fixture.c_str(), 0500) != 0 || ::chmod(read_only_temp_dir.c_str(), 0500) != 0) {
    t.Fatalf("chmod: %s", std::strerror(errno));
  }
}

void TestReadOnlyTempDirIsGone(runner::T& t) {
  // The root is the directory above the one TempDir returned: /tmp/x/001 gives /tmp/x.
  const std::string root = read_only_temp_dir.substr(0, read_only_temp_dir.rfind('/'));
  t.Logf("the directory and its root are gone: %t", !Exists(read_only_temp_dir) && !Exists(root));
}

constexpr runner::TestEntry kReadOnlyTempDirTests[] = {
    {"TestMakesItsTempDirReadOnly", TestMakesItsTempDirReadOnly},
    {"TestReadOnlyTempDirIsGone", TestReadOnlyTempDirIsGone},
};

// ---- Suites ----

struct Suite {
  std::string_view name;
  // The spans do not own the tables; they point at the arrays above, which live as long as the
  // program.
  std::span<const runner::TestEntry> tests;
  std::span<const runner::ExampleEntry> examples;
  std::span<const runner::BenchmarkEntry> benchmarks;
  std::span<const runner::FuzzEntry> fuzz_targets;
};

// A new table can be run only once it has a row here. Names must differ, because main takes the
// first match. Columns are tests, examples, benchmarks and fuzz targets.
const Suite kSuites[] = {
    {"passing", kPassingTests, kPassingExamples, {}, {}},
    {"failing", kFailingTests, {}, {}, {}},
    {"examples", kExampleSuiteTests, kExamples, {}, {}},
    {"example_panic", {}, kPanickingExamples, {}, {}},
    {"test_panic", kPanickingTests, kExampleAfterPanickingTests, {}, {}},
    {"benchmarks", kPassingTests, {}, kBenchmarks, kFuzzTargets},
    {"misuse", kMisusingTests, {}, {}, {}},
    {"misuse_more", kMoreMisusingTests, {}, {}, {}},
    {"late_subtest", kLateSubtestTests, {}, {}, {}},
    {"names", kNamingTests, {}, {}, {}},
    {"throws", kThrowingTests, kThrowingExamples, {}, {}},
    {"crash", kCrashingTests, {}, {}, {}},
    {"hang", kHangingTests, kHangingExamples, {}, {}},
    {"count", kCountedTests, kCountedExamples, {}, {}},
    {"shuffle", kShuffledTests, kShuffledExamples, {}, {}},
    {"options", kOptionTests, {}, {}, {}},
    {"skip", kSkippingTests, {}, {}, {}},
    {"cleanup", kCleanupTests, {}, {}, {}},
    {"helpers", kHelperTests, {}, {}, {}},
    {"throw_sites", kThrowSiteTests, {}, {}, {}},
    {"order", kOrderTests, {}, {}, {}},
    {"crash_logs", kLoggingCrashTests, {}, {}, {}},
    {"hang_logs", kLoggingHangTests, {}, {}, {}},
    {"example_crash", kPassingTests, kCrashingExamples, {}, {}},
    {"cleanup_reports", kCleanupReportTests, {}, {}, {}},
    {"rethrows", kRethrowingTests, {}, {}, {}},
    {"read_only_temp_dir", kReadOnlyTempDirTests, {}, {}, {}},
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view suite_name = argc > 1 ? argv[1] : "";
  // Handled before the table lookup, so the panic happens when no runner::Main has been built.
  if (suite_name == "panic_outside") runner::Panic("no test is running");

  // The crash suite ends by signal: no core files in the build tree.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  for (const Suite& suite : kSuites) {
    if (suite.name != suite_name) continue;
    // Keeps the program name and drops the suite: "runner_fixture failing -test.v" becomes
    // "runner_fixture -test.v".
    std::vector<const char*> args = {argv[0]};
    // A match means that a suite was named, so argc is at least 2 and argv + 2 is at most the end
    // of the arguments.
    args.insert(args.end(), argv + 2, argv + argc);
    // The constructor takes the examples last, while Suite and its rows put them right after the
    // tests.
    runner::Main m(args, suite.tests, suite.benchmarks, suite.fuzz_targets, suite.examples);
    return m.Run();
  }
  // Reached when the suite is missing or unknown. The usage goes to stderr and stdout stays empty.
  std::fprintf(stderr, "usage: %s SUITE [runner options...]\n", argv[0]);
  return 64;
}
