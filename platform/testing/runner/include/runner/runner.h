// runner/runner.h: a table-driven test runner.
//
// A test is a name and a function that takes a test handle; a usage example is a
// name, a function that prints, and the text it must print. The program's entry
// builds a run handle from the tables and runs it:
//
//   void TestSum(runner::T& t) {
//     if (Sum(2, 2) != 4) t.Errorf("Sum(2, 2) = %d", Sum(2, 2));
//     t.Run("negative", [](runner::T& t) { ... });
//   }
//   void ExampleSum() { std::printf("%d\n", Sum(1, 2)); }
//
//   constexpr runner::TestEntry tests[] = {{"TestSum", TestSum}};
//   constexpr runner::ExampleEntry examples[] = {{"ExampleSum", ExampleSum, "3\n", false}};
//   int main(int argc, char** argv) {
//     runner::Main m({argv, argv + argc}, tests, {}, {}, examples);
//     return m.Run();
//   }
//
// Contract:
// - Tests run in table order (see -test.shuffle), each on a task of its own: a
//   stack of its own, switched to in user space on the thread that called
//   Main::Run, so that FailNow ends the test without touching its caller. The
//   runner waits for each test to end before the next starts. Subtests (T::Run)
//   likewise run on a task of their own, on the thread that called Run, and end
//   before Run returns; a subtest costs about a function call. A test ends, and is
//   reported, once its function and cleanups have returned and every subtest it
//   started has ended: one started from a thread of the test's may outlast the
//   function, and the test's result waits for it. What a test can
//   observe: std::this_thread::get_id() is its caller's thread (for a top-level
//   test, the one that called Main::Run), and so is everything a thread owns:
//   thread_local variables, errno, the signal mask and recursive locks are shared
//   with the caller, with earlier tests and with its subtests; the addresses of its
//   locals lie on the task's stack, not the thread's. A task is never moved to
//   another thread, and while a test blocks (sleeps, waits for a lock) its caller,
//   suspended anyway, does not run. Examples run after the tests, in table order,
//   on the thread that called Main::Run, with their standard output captured at the
//   file descriptor (printf, std::cout and write(1, ...) alike) and compared with the
//   expected text after trimming white space at both ends; `unordered` compares the
//   sorted lines. The runner starts no thread: while an example runs its standard
//   output is a file in memory, which never makes a writer wait, and when it ends
//   a short-lived collector task of the runner reads what it printed.
// - Errorf records a message and marks the test failed; the test goes on. FailNow
//   (and Fatalf) mark it failed and end it at once by unwinding its task with an
//   internal exception: code under test must not swallow it with `catch (...)`.
// - A failed subtest fails its parent. Full names are "Parent/child". Subtest names
//   are made printable and unique under their parent: white space becomes "_", a
//   character that does not print is escaped as in a double-quoted literal
//   ("\x1b", "\u200b"), a repeated name gets "#01", "#02", ..., and an empty one
//   becomes "#00". T::Name() and every report show the name so made.
// - Reports go to standard output, flushed as they are made, in the order things
//   happened. A message reads "file.cc:12: text", its further lines four blanks
//   deeper than its first.
//   Verbose mode: "=== RUN   name" as each test, subtest and example starts; each
//   message as it is recorded, four blanks deep, under the RUN line of its test or,
//   when other output came between, under "=== CONT  name"; when a top-level test
//   ends, its result line "--- PASS: name (0.00s)" (FAIL, SKIP) and its subtests'
//   result lines, each level four blanks deeper.
//   Quiet mode: when a top-level test ends, if it failed, "--- FAIL: name (0.00s)"
//   and beneath it, each level four blanks deeper, its messages and its failed
//   subtests' blocks in the order they happened (a subtest's block where it ended).
//   An example whose output differs shows "got:" and "want:" each above its text,
//   indented, with no source position. Last comes a line "PASS" or "FAIL". When the
//   options select no test and no example, "testing: warning: no tests to run"
//   goes to standard error before "PASS".
// - Main::Run returns 0 when everything passed, 1 when something failed, 2 for bad
//   command-line options (after printing one line naming the option, then usage,
//   on standard error) and for a timeout that cannot be armed ("testing: REASON"
//   on standard error, before anything runs); -h prints usage and returns 0. Bad
//   options, like a listing (-test.list) that could not be written, run nothing but
//   count as a run that did not pass for the program's own end (below): a hook that
//   ignores the 2 and ends with 0 ends the program with 2.
// - A report that could not be written to standard output (a full disk, a closed
//   descriptor, a pipe nobody reads with SIGPIPE ignored) is no verdict: after the
//   last report, "PROGRAM: writing the report to standard output failed: REASON"
//   goes to standard error (PROGRAM is the last element of the first argument) and
//   Main::Run returns 2, whatever the run gave; the ends below say it too.
// - Main::Run first opens /dev/null on each of descriptors 0, 1 and 2 that is
//   closed, so that nothing opened during the run can land there and pass for a
//   standard stream; it is opened so that what failed still fails (writing fd 1 or
//   2, reading fd 0). The examples' capture works whatever 0, 1 and 2 are. An
//   example that closes the capture's descriptors above 2 (or opens files of its
//   own on their numbers) takes standard output with it: "runner: NAME closed or
//   replaced the descriptor that kept standard output ..." goes to standard error,
//   the reports after it cannot be written, and Main::Run returns 2 as below.
// - Error, Log, Fail and Failed may be called from any thread while the test runs.
//   A report (Error, Log, Fail, FailNow, Run) through a handle whose test has ended
//   goes to standard error and fails the run; so do TempDir, which then makes no
//   directory and ends the caller's work as FailNow does, and Setenv, which sets
//   nothing. FailNow (and Fatalf, SkipNow, Skip) belong on the test's own task.
//   Elsewhere each fails the test with a message naming that misuse at the call's
//   file:line, and ends the caller's work only, while the test and the run go on:
//   when the caller is another test's task (a subtest calling its parent's
//   FailNow) or an example, that one ends and its report says why; any other
//   thread (one the test started) ends as pthread_exit ends it, running its
//   destructors, so that its joiner goes on. A `catch (...)` on such a thread must
//   rethrow, and unwinding through a noexcept function ends the program; the
//   process's main thread unwinds instead.
// - The tables and the handles live as long as the Main that runs them. A report
//   through a handle after Main::Run has returned comes too late for the verdict:
//   "runner: NAME used after the run ended: ..." goes to standard error, and the
//   program no longer ends with status 0 (exit(0), or returning 0 from main, ends
//   it with 1 and a line saying why; a report made once that end has begun, from
//   an exit handler or a static destructor, ends the process there with 1).
//
// Ends of a run that are not a verdict, each with status 2 unless said otherwise:
// - Panic, called from a test or an example: see Panic below.
// - An exception that escapes a test, a subtest, a cleanup or an example ends the
//   run like a Panic: the "--- FAIL:" lines of that test and every test around it,
//   then "panic: uncaught exception in NAME: TYPE: what()", "stack of the throw:"
//   with the frames from the throw up to the test's own function (function and
//   file:line, inlined calls included), and "FAIL". Later tests do not run. The
//   stack is taken when the exception is thrown: the runner replaces the C++
//   runtime's throw entry (__cxa_throw) and, during a run, keeps the stacks of the
//   latest throws, per thread and for all threads. An exception thrown on another
//   thread and rethrown from an exception_ptr (std::async, a thread pool) shows
//   "stack of the throw, on another thread:", its frames up to where the library
//   started that thread. One whose throw is not known (made by make_exception_ptr,
//   or thrown too many throws ago) says so in place of the stack.
// - A call of exit during the run, from a test, a subtest, an example or any thread
//   (any number of threads at once: one reports, the others wait for the end):
//   the reports so far; the running test, with every test around it, or the running
//   example, with its output so far, reported as failed with what it recorded;
//   "panic: unexpected call to exit(N) during test NAME" ("example NAME"); "FAIL".
//   The process then ends with N, or with 2 when N would read as success (0, 256).
//   quick_exit alike ("unexpected call to quick_exit"), with 2, as its status is
//   not told to its handlers; _exit and _Exit, which run no handlers either, alike
//   ("unexpected call to _exit(N)"), with N, or 2 when N would read as success;
//   so are exec in the process of the run (execve,
//   execl and the others: "unexpected call to execl"), which would replace the
//   program and its verdict (one that finds no executable file to run fails and
//   returns as it would, and the run goes on), and daemon, which would end it
//   with 0. In a child
//   process that a test forked, exit, quick_exit, exec and a crash are the
//   child's own end, left alone; so are _exit and _Exit, which end it at once with
//   the exit_group system call and touch nothing else (a child made by vfork
//   shares its parent's memory). A child that returns from the test function (or
//   a subtest's, a cleanup, an example) ends there as by exit, with 1 when its copy
//   of the test failed and 0 otherwise, and one line on standard error: it never
//   goes on with the rest of the run, its second verdict on the same standard
//   output. What a child records is its own copy's and never reaches the run's
//   verdict: its status is the way to tell the parent.
//   After Main::Run has returned, exit, quick_exit, _exit or _Exit (or exec,
//   daemon) from the thread that called it or from the process's main thread (main
//   returning included) is the program's own end and is left alone, but for a
//   status that reads as success (0, 256) or is not known (exec, daemon) after a
//   run that did not pass (bad options and an unwritten listing included): then
//   the process ends with the first such run's code
//   (exit and main returning go on with it through the C library's exit, its
//   remaining handlers included), and a line on standard error says so, so that
//   neither a hook that exits with 0 (or main returning 0) nor a later run that
//   passes undoes a failure; from any other thread (one a test left running) it
//   is reported on standard error alike.
//   Once that end has begun, a further exit, quick_exit or _exit (from an exit
//   handler or static destructor a test left, also one the C library makes from
//   within itself, as errx does) whose status would read as success while the
//   first did not ends with the first status, and says so on standard error.
//   The runner replaces the program's exit, quick_exit, _exit, _Exit, exec
//   functions and daemon to see every call (_exit and _Exit are exported from the
//   program, so that a shared library's calls bind to them too); exit that the C
//   library calls from within itself (error, err) is seen through its exit
//   handlers, which cover 16 such calls at once, and static objects first used
//   during the run are destroyed before that report, as exit destroys them first.
//   Unseen: the exit_group and execve system calls made directly, and the C
//   library's own uses of _exit (the end of exit, the child of posix_spawn, system
//   and popen, daemon), which bind to its internal definition.
//   Under a sanitizer the program's _exit, once seen, goes on into the sanitizer's
//   own _exit, which it displaces: ThreadSanitizer's prints the count of its
//   reports, flushes standard output and error, and ends with its exit code (66)
//   where the status is 0 and it reported; AddressSanitizer's keeps the status
//   (LeakSanitizer's check runs at exit, which _exit skips, and a recoverable
//   check's report leaves a status of 0 as it is). A forked child's _exit skips
//   that handling (no flush, no count: its own status). _Exit, which neither
//   sanitizer handles, ends in the C library's.
// - An end while threads a test started may still run (Panic, an exit call during
//   the run, one from a thread left after it, the timeout, a crash) ends the
//   process at once: no exit handler or static destructor runs under their feet,
//   and the end waits for no stream's lock. Its reports are flushed as they are
//   made; where another thread holds the lock of standard output or error, the
//   report goes straight to the descriptor, and what that stream still buffers
//   (what a test printed without a newline, say) is lost, never written after it.
//   Otherwise what else standard output buffers is flushed, and what any other
//   stream (a test's file) still buffers is dropped, as _exit drops it. The
//   program's own exit after a run, main returning included, goes through the C
//   library's exit, whose flush of every stream waits for no lock (the standard
//   iostreams' destructors, which it runs, still flush standard output and error
//   with their locks).
// - A crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) on any thread during
//   the run is a failure of the running test: on standard output the blocks of the
//   running top-level test as far as it got, every test still running shown as
//   "--- FAIL:" with how long it has run, and in quiet mode the messages recorded
//   so far (verbose mode has shown them); a running example shows its "--- FAIL:"
//   line and, under "got:", what it printed so far, what was still in C's stdout
//   buffer included (flushed into the capture by a child made with _Fork, which is
//   given 2 s); on standard error "panic: signal ... in
//   NAME" and the crashing thread's stack (in a test, its task's stack), function
//   and file:line per frame; then the process ends by that signal (a shell shows
//   status 128 + the signal's number, a core dump is taken where enabled): never
//   status 0. A test that overflows its task's stack hits a guard page and is
//   reported the same way. A crash on a thread that blocks its signal (a test
//   that blocked every signal and left the mask so) is not seen: the kernel ends
//   the process by that signal at once, with nothing written. The handlers stay installed after the run while the
//   Main lives, so a crash in a test-main hook's leak check is reported too
//   ("... during the leak check"). A signal that ends a process without a crash
//   (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
//   SIGXFSZ) is reported the same way, with the stack of the thread that received
//   it, unless it was ignored or handled when the run started (a test may still set
//   its own handler), and but for SIGPIPE while standard output is a pipe that
//   nobody reads (`| head`), which ends the process quietly. Best effort, as the crash may have left anything
//   broken: the blocks are written without locks, and a test whose lock is held at
//   that moment shows its result line only; the frames are symbolized by a child
//   process made with _Fork, and when it fails or takes more than 10 s, the frames
//   are written as addresses after whatever it wrote.
// - -test.timeout: when the run takes longer, the running tests' blocks go to
//   standard output as for a crash; "panic: test timed out after D", the running
//   tests with how long each has run, and every thread's stack go to standard
//   error, and the process exits at once. The thread of the run shows the
//   stack of the innermost running task, followed by the stack of each task around
//   it, waiting in T::Run, down to Main::Run.
//   The timeout stays armed until every task of the run has ended: a test waits
//   for each of its subtests, those run from a thread it started and left running
//   included, before it ends (so what they report counts), and a body that never
//   ends is ended by the timeout. The timeout is a kernel timer whose
//   real-time signal interrupts the thread that called Main::Run. A test that
//   ignores that signal, handles it itself or blocks it on that thread, and then
//   hangs, gets no report: five seconds after the deadline a second kernel timer
//   sends SIGKILL, which no code can catch, ignore or block, and the process dies
//   by it (status 137 from a shell, which prints "Killed"), standard output holding
//   what was written so far. Once the report begins that timer is pushed out behind
//   the report's own last resort, so it never cuts that report (a crash's report
//   still being written by then, with every signal blocked, is cut). A disposition
//   or mask a test changes is not put back after it (that would cost system calls
//   per test): a later test that hangs is ended the same way. One that set the
//   signal back to its default dies of it at the deadline, with no report.
//
// Options (-h or -help shows usage; written "-name value", "-name=value" or
// "--name"; a bool needs no value):
// -test.v               verbose.
// -test.run PATTERN     an unanchored regular expression per "/"-separated level of
//                       names; a test runs when each of its levels matches. Each
//                       level is rewritten as names are ("two words" matches
//                       "two_words"). An example is matched by the whole pattern as
//                       one expression, so a pattern of two levels selects none.
// -test.skip PATTERN    the same split, excluding: a test is skipped when it has at
//                       least the pattern's levels and each matches (with what is
//                       below it); an example when the whole pattern matches it.
// -test.list PATTERN    prints the names of the top-level tests, then the examples,
//                       that the unanchored expression matches, one a line in table
//                       order, and runs nothing: Main::Run returns 0. An empty
//                       pattern lists nothing and runs as usual.
// -test.count N         runs the tests N times (0: none); examples run once.
// -test.failfast        starts no test, subtest or example after the first failure.
// -test.shuffle X       "off" (default), "on" or an integer seed: runs the top-level
//                       tests in a random order fixed by the seed, and prints
//                       "-test.shuffle SEED" first so that the order can be repeated.
// -test.timeout D       a duration such as 200ms, 1.5s, 10m, 1h or 1h30m; default 10m,
//                       0 for none.
// -test.short           runner::Short() returns true.
// -test.cpu LIST        comma-separated whole numbers of at least 1: the tests run
//                       once per entry (-test.count times each); no processor
//                       count is set, so the rounds are alike.
// Accepted and checked for the drivers that pass them, with no other effect:
// -test.paniconexit0 (an exit during the run is handled the same way without it),
// -test.parallel N (N at least 1; no test runs in parallel), -test.bench PATTERN,
// -test.benchtime D|Nx (more than zero), -test.benchmem. No benchmark ever runs;
// standard error says so when a benchmark table is not empty, and "testing:
// warning: no benchmarks to run" when -test.bench selects none.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runner/source_location.h"
#include "verb/verb.h"

namespace runner {

class T;

struct TestEntry {
  std::string_view name;
  void (*fn)(T&);
};

struct ExampleEntry {
  std::string_view name;
  void (*fn)();
  std::string_view output;  // expected standard output
  bool unordered;           // compare the sorted lines instead of the text
};

// Benchmarks and fuzz targets have a place in the tables so that entries stay
// uniform; this runner does not run them and says so when a table is not empty.
struct BenchmarkEntry {
  std::string_view name;
  void (*fn)();
};

struct FuzzEntry {
  std::string_view name;
  void (*fn)();
};

// A format text together with the source position of the call that passed it.
// Built implicitly from a string literal at the call site.
struct Format {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& format_text,  // NOLINT: implicit by design
      SourceLocation where_called = SourceLocation::current())
      : text(format_text), where(where_called) {}

  std::string_view text;
  SourceLocation where;
};

// A source position as reports show it.
struct Position {
  const char* file;  // as the compiler or the debug information names it; lives as long as the program
  unsigned line;
};

namespace internal {
// Placed after a call that records a message, so that the call is never made a tail
// call: the caller's frame must stay on the stack for T::Helper's search.
inline void KeepCallersFrame() { asm volatile(""); }
}  // namespace internal

// The test handle. One exists per running test or subtest; it is valid only on
// that test's own task while the test function runs.
class T {
 public:
  T(const T&) = delete;
  T& operator=(const T&) = delete;

  // Records a formatted message and marks the test failed; the test goes on. The
  // test is marked first: when its message cannot be made (std::bad_alloc, or an
  // argument whose formatting throws, which the test catches) it has failed all
  // the same, without the message. Error and Fatalf alike.
  template <class... Args>
  void Errorf(Format format, const Args&... args) {
    MarkFailing();
    Error(verb::Sprintf(format.text, args...), format.where);
  }
  // Records a formatted message; does not fail the test. Shown for failed tests,
  // and for every test in verbose mode.
  template <class... Args>
  void Logf(Format format, const Args&... args) {
    Log(verb::Sprintf(format.text, args...), format.where);
  }
  // Errorf followed by FailNow.
  template <class... Args>
  [[noreturn]] void Fatalf(Format format, const Args&... args) {
    MarkFailing();
    Error(verb::Sprintf(format.text, args...), format.where);
    FailNow(format.where);
  }

  // The unformatted forms of Errorf and Logf.
  void Error(std::string_view message, SourceLocation where = SourceLocation::current()) {
    MarkFailing();
    Record(message, where, /*fails=*/true);
    internal::KeepCallersFrame();
  }
  void Log(std::string_view message, SourceLocation where = SourceLocation::current()) {
    Record(message, where, /*fails=*/false);
    internal::KeepCallersFrame();
  }

  // Marks the calling function as a helper of this test: a message recorded inside
  // it (Errorf, Logf, Fatalf, Skip, the assertion library's reports) is reported at
  // the position of the first caller that is not a helper. Past the test's own
  // function the search goes on where its parent called Run, with the parent's
  // helpers; past a cleanup's function, where Cleanup was called. Marking costs a
  // few instructions; a message of a test with helpers reads its stack. Best effort
  // where the compiler dropped a frame (a tail call, as an optimised build makes of
  // a call that ends a function): the message then shows the position of its own
  // call, or, when the frame dropped is a subtest's own function, where its parent
  // called Run, as if that function were a helper.
  void Helper();
  // Where a message recorded by a call at `where` is reported (see Helper).
  Position Reported(SourceLocation where) const;

  // Marks the test failed; it goes on.
  void Fail();
  // Marks the test failed and ends it now: later steps of the test do not run.
  // `where` shows in the report of a call from outside the test's own task.
  [[noreturn]] void FailNow(SourceLocation where = SourceLocation::current());
  bool Failed() const;

  // Marks the test skipped and ends it now, as FailNow does, without failing it:
  // "--- SKIP: name" in verbose mode, nothing in quiet mode (unless it failed before,
  // which makes it a failure). Its parent is not skipped. Skip and Skipf log the
  // reason first.
  [[noreturn]] void SkipNow(SourceLocation where = SourceLocation::current());
  [[noreturn]] void Skip(std::string_view reason, SourceLocation where = SourceLocation::current());
  template <class... Args>
  [[noreturn]] void Skipf(Format format, const Args&... args) {
    Log(verb::Sprintf(format.text, args...), format.where);
    SkipNow(format.where);
  }
  bool Skipped() const;

  // Registers `fn` to run when the test function has returned, on the test's own
  // task, the last registered first; also after FailNow and SkipNow. The subtests
  // it ran have ended then; one run from another thread may still run (a cleanup
  // is where such a thread is told to stop), and the test waits for it after its
  // cleanups.
  // What it reports counts for the test, and a FailNow in it ends only that
  // cleanup.
  void Cleanup(std::function<void()> fn);

  // A new empty directory for the test, another one on each call, under $TMPDIR (or
  // /tmp); it is removed with everything in it when the test ends. Fails the test
  // and ends it (FailNow) when no directory can be made.
  std::string TempDir(SourceLocation where = SourceLocation::current());

  // Sets the environment variable `key` for the rest of the test and puts back its
  // old value (or unsets it) when the test ends. Changes the whole process's
  // environment: no other thread may read the environment meanwhile. Fails the
  // test and ends it on a key that cannot be set.
  void Setenv(std::string_view key, std::string_view value, SourceLocation where = SourceLocation::current());

  // The full name: the parent's full name, "/", and the name given to Run.
  const std::string& Name() const;

  // Runs `fn` as a subtest named `name` on a task of its own and waits for it to
  // end. Returns true when the subtest passed (or was not selected by -test.run).
  bool Run(std::string_view name, std::function<void(T&)> fn);

  struct State;  // the runner's bookkeeping

 private:
  explicit T(State* state) : state_(state) {}
  // Marks the test failed where it is still running, quietly: the report of a late
  // use is Record's, which follows.
  void MarkFailing() noexcept;
  void Record(std::string_view message, SourceLocation where, bool fails);
  State* state_;
};

// Hands the runner the path of the unit under test. Call it from a static
// initialiser, before Main is built; the runner names the unit in its usage text.
void SetPackagePath(std::string_view path);

// Whether -test.short was given: long-running tests shorten or skip their work.
// False until Main::Run has read the options.
bool Short();

// An unrecoverable failure: ends the program with status 2. Called from a test's
// own task or from an example, it unwinds that test or example (the same way as
// FailNow), which is reported as failed together with every test around it, then
// "panic: <message>" and an example's output so far, then "FAIL"; a `catch (...)`
// that swallows the unwinding only delays that to the end of the test or example.
// Anywhere else it prints "panic: <message>" on standard error and exits at once.
[[noreturn]] void Panic(std::string_view message);

// The run handle: made from the tables, runs everything once.
class Main {
 public:
  Main(std::span<const char* const> args, std::span<const TestEntry> tests, std::span<const BenchmarkEntry> benchmarks,
       std::span<const FuzzEntry> fuzz_targets, std::span<const ExampleEntry> examples);
  ~Main();
  Main(const Main&) = delete;
  Main& operator=(const Main&) = delete;

  // Reads the options, runs the selected tests and examples, reports, and returns
  // the result code (also kept in exitCode): 0 passed, 1 failed, 2 no verdict (bad
  // options, a report that could not be written, a timeout that cannot be armed).
  // One run at a time: called during a run (from a test, say), it panics. A later
  // run returns its own code; the program's end keeps an earlier failure's (see
  // the ends of a run above).
  int Run();

  int exitCode = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runner
