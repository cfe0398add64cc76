// The unit's test-main hook driving small tables, one per case:
//
//   program_fixture CASE [runner options...]
//
// so that the leak check after the run is seen as the test program does it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "hushval/package_test.h"
#include "leakcheck/leakcheck.h"
#include "runner/runner.h"

namespace program_fixture {

// Parks forever: a thread no test ever stops.
void LeakForever() {
  static std::mutex mu;
  static std::condition_variable never;
  std::unique_lock lock(mu);
  never.wait(lock, [] { return false; });
}

void TestPasses(runner::T&) {}

void TestLeaksThread(runner::T&) { std::thread(LeakForever).detach(); }

// Ends once the leak check has begun, so within its retry window however slow the
// machine.
void TestThreadEndsSoon(runner::T&) {
  std::thread([] {
    while (!leakcheck::Checking()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }).detach();
}

void TestFailsAndLeaks(runner::T& t) {
  std::thread(LeakForever).detach();
  t.Errorf("failed on purpose");
}

}  // namespace program_fixture

int main(int argc, char** argv) {
  using namespace program_fixture;
  static constexpr runner::TestEntry clean[] = {{"TestPasses", TestPasses}};
  static constexpr runner::TestEntry leak[] = {{"TestPasses", TestPasses}, {"TestLeaksThread", TestLeaksThread}};
  static constexpr runner::TestEntry ends_soon[] = {{"TestThreadEndsSoon", TestThreadEndsSoon}};
  static constexpr runner::TestEntry failed[] = {{"TestFailsAndLeaks", TestFailsAndLeaks}};

  const std::string_view which = argc > 1 ? argv[1] : "";
  std::span<const runner::TestEntry> tests;
  if (which == "clean") tests = clean;
  if (which == "leak") tests = leak;
  if (which == "ends-soon") tests = ends_soon;
  if (which == "failed") tests = failed;

  // The case name takes the place of the program name for the runner.
  std::vector<const char*> args(argv + 1, argv + argc);
  runner::Main m(args, tests, {}, {}, {});
  hushval::TestMain(m);
  return m.exitCode;
}
