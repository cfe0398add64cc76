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
// - Tests run in table order, each on a thread of its own; the runner waits for each
//   to end before the next starts. Subtests (T::Run) likewise run on their own thread
//   and end before Run returns. Examples run after the tests, in table order, on the
//   thread that called Main::Run, with their standard output captured at the file
//   descriptor (printf, std::cout and write(1, ...) alike) and compared with the
//   expected text after trimming white space at both ends; `unordered` compares the
//   sorted lines. Every thread the runner starts has ended when Main::Run returns.
// - Errorf records a message and marks the test failed; the test goes on. FailNow
//   (and Fatalf) mark it failed and end it at once by unwinding its thread with an
//   internal exception: code under test must not swallow it with `catch (...)`.
// - A failed subtest fails its parent. Full names are "Parent/child".
// - Reports go to standard output, flushed as they are made: "=== RUN   name"
//   (verbose only) as each test, subtest and example starts; when a top-level test
//   ends, "--- FAIL: name (0.00s)" if it failed ("--- PASS: ..." only in verbose
//   mode), then its messages, then its subtests' reports, each level four blanks
//   deeper. A message reads "file.cc:12: text", four blanks deeper than its result
//   line, its further lines eight blanks deeper. Log messages show for failed tests,
//   and for all in verbose mode. An example whose output differs shows "got:" and
//   "want:" each above its text, indented, with no source position. Last comes a
//   line "PASS" or "FAIL".
// - Main::Run returns 0 when everything passed, 1 when something failed, 2 for bad
//   command-line options (after printing a message and usage on standard error);
//   -h prints usage and returns 0. Panic ends the program with status 2.
// - Error, Log, Fail and Failed may be called from any thread while the test runs.
//   A report through a handle whose test has ended goes to standard error and fails
//   the run. FailNow belongs on the test's own thread: elsewhere it records that
//   misuse and unwinds the calling thread only (which ends the program if nothing
//   on that thread catches it).
// - The tables and the handles live as long as the Main that runs them.
//
// Options: -test.v (verbose), -test.run PATTERN (unanchored regular expression per
// "/"-separated level of names; examples are matched by the first level),
// -test.list PATTERN (prints the names of the top-level tests, then the examples,
// that the unanchored expression matches, one a line in table order, and runs
// nothing: Main::Run returns 0; an empty pattern lists nothing and runs as usual).
// Options are written "-name value", "-name=value" or "--name"; -h or -help shows
// usage.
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
    requires std::convertible_to<const S&, std::string_view>
  Format(const S& format_text,  // NOLINT: implicit by design
         SourceLocation where_called = SourceLocation::current())
      : text(format_text), where(where_called) {}

  std::string_view text;
  SourceLocation where;
};

// The test handle. One exists per running test or subtest; it is valid only on
// that test's own thread while the test function runs.
class T {
 public:
  T(const T&) = delete;
  T& operator=(const T&) = delete;

  // Records a formatted message and marks the test failed; the test goes on.
  template <class... Args>
  void Errorf(Format format, const Args&... args) {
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
    Error(verb::Sprintf(format.text, args...), format.where);
    FailNow();
  }

  // The unformatted forms of Errorf and Logf.
  void Error(std::string_view message, SourceLocation where = SourceLocation::current());
  void Log(std::string_view message, SourceLocation where = SourceLocation::current());

  // Marks the test failed; it goes on.
  void Fail();
  // Marks the test failed and ends it now: later steps of the test do not run.
  [[noreturn]] void FailNow();
  bool Failed() const;

  // The full name: the parent's full name, "/", and the name given to Run.
  const std::string& Name() const;

  // Runs `fn` as a subtest named `name` on a thread of its own and waits for it to
  // end. Returns true when the subtest passed (or was not selected by -test.run).
  bool Run(std::string_view name, std::function<void(T&)> fn);

  struct State;  // the runner's bookkeeping

 private:
  explicit T(State* state) : state_(state) {}
  State* state_;
};

// Hands the runner the path of the unit under test. Call it from a static
// initialiser, before Main is built; the runner names the unit in its usage text.
void SetPackagePath(std::string_view path);

// An unrecoverable failure: ends the program with status 2. Called from a test's
// own thread or from an example, it unwinds that test or example (the same way as
// FailNow), which is reported as failed together with every test around it, then
// "panic: <message>" and an example's output so far, then "FAIL". Anywhere else it
// prints "panic: <message>" on standard error and exits at once.
[[noreturn]] void Panic(std::string_view message);

// The run handle: made from the tables, runs everything once.
class Main {
 public:
  Main(std::span<const char* const> args, std::span<const TestEntry> tests,
       std::span<const BenchmarkEntry> benchmarks, std::span<const FuzzEntry> fuzz_targets,
       std::span<const ExampleEntry> examples);
  ~Main();
  Main(const Main&) = delete;
  Main& operator=(const Main&) = delete;

  // Reads the options, runs the selected tests and examples, reports, and returns
  // the result code (also kept in exitCode): 0 passed, 1 failed, 2 bad options.
  int Run();

  int exitCode = 0;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runner
