// The runner's cost per subtest: a table of 10 000 empty subtests, each on a task of
// its own with FailNow intact, against GoogleTest running 10 000 value-parameterised
// cases of an empty test, both in this process with their output thrown away.
//
//   build/release/bench/runner_bench
//
// "per_case" is the wall time of one subtest or case, all costs of the run included
// (names, bookkeeping, hand-over to the task thread and back). The last lines set
// the two side by side. A thread start and join is timed too: it is what a subtest
// would cost with a thread of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner.h"

namespace {

constexpr int kCases = 10'000;

// Standard output goes to /dev/null while one of these lives.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

const std::vector<std::string>& CaseNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (int i = 0; i < kCases; ++i) all.push_back("case" + std::to_string(i));
    return all;
  }();
  return names;
}

void SetPerCase(benchmark::State& state) {
  state.counters["per_case"] = benchmark::Counter(
      kCases, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- The runner ----

void TestManyEmptySubtests(runner::T& t) {
  for (const std::string& name : CaseNames()) t.Run(name, [](runner::T&) {});
}

void BM_RunnerEmptySubtests(benchmark::State& state) {
  static constexpr runner::TestEntry kTests[] = {{"TestManyEmptySubtests", TestManyEmptySubtests}};
  const char* const args[] = {"runner_bench"};
  for (auto _ : state) {
    runner::Main m(args, kTests, {}, {}, {});
    int code;
    {
      const QuietStdout quiet;
      code = m.Run();
    }
    if (code != 0) state.SkipWithError("the run failed");
  }
  SetPerCase(state);
}
BENCHMARK(BM_RunnerEmptySubtests)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- GoogleTest ----

class EmptyCase : public ::testing::TestWithParam<int> {};

TEST_P(EmptyCase, Empty) {}

INSTANTIATE_TEST_SUITE_P(TenThousand, EmptyCase, ::testing::Range(0, kCases));

void BM_GoogleTestEmptyCases(benchmark::State& state) {
  for (auto _ : state) {
    int code;
    {
      const QuietStdout quiet;
      code = RUN_ALL_TESTS();
    }
    if (code != 0 || ::testing::UnitTest::GetInstance()->successful_test_count() != kCases) {
      state.SkipWithError("GoogleTest did not pass its 10 000 cases");
    }
  }
  SetPerCase(state);
}
BENCHMARK(BM_GoogleTestEmptyCases)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// ---- For scale: a thread of its own per subtest ----

void BM_ThreadStartAndJoin(benchmark::State& state) {
  for (auto _ : state) std::thread([] {}).join();
}
BENCHMARK(BM_ThreadStartAndJoin)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Prints the table as usual, then the two per-case figures and their ratio.
class SideBySide : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // With repetitions, the mean stands for the benchmark; its spread does not.
      if (run.error_occurred || (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean")) continue;
      if (const auto it = run.counters.find("per_case"); it != run.counters.end()) {
        per_case_[run.run_name.function_name] = it->second.value;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const double runner = Find("BM_RunnerEmptySubtests");
    const double gtest = Find("BM_GoogleTestEmptyCases");
    if (runner <= 0 || gtest <= 0) return;
    std::printf("\nper subtest, runner:      %8.2f us\n", runner * 1e6);
    std::printf("per case, GoogleTest:     %8.2f us\n", gtest * 1e6);
    std::printf("runner / GoogleTest:      %8.2f\n", runner / gtest);
  }

 private:
  double Find(const std::string& name) const {
    const auto it = per_case_.find(name);
    return it == per_case_.end() ? 0 : it->second;
  }

  std::map<std::string, double> per_case_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest's own report would be timed too; the runner's is thrown away as well.
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SideBySide reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
