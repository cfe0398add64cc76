// What the leak check costs: clean checks with idle threads that a rule ignores,
// one listing, and full reports with stacks. Prints timings; never fails a build.
//
//   cmake --preset ci && cmake --build --preset ci --target leakcheck_bench
//   build/ci/platform/leakcheck/leakcheck_bench
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "leakcheck/leakcheck.h"

namespace leakcheck_bench {

// Threads parked on a condition variable until the object goes.
class IdleThreads {
 public:
  explicit IdleThreads(int count) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Idle(); });
    WaitUntilAllParked(count);
  }
  ~IdleThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  [[gnu::noinline]] void Idle() {
    std::unique_lock lock(mutex_);
    ++parked_;
    parked_changed_.notify_all();
    wake_.wait(lock, [this] { return stop_; });
    --parked_;
  }

 private:
  void WaitUntilAllParked(int count) {
    std::unique_lock lock(mutex_);
    parked_changed_.wait(lock, [&] { return parked_ == count; });
    lock.unlock();
    // Parked in the counting sense; give the last ones time to reach the kernel.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::mutex mutex_;
  std::condition_variable wake_, parked_changed_;
  bool stop_ = false;
  int parked_ = 0;
  std::vector<std::thread> threads_;
};

leakcheck::Options OneListing(std::vector<leakcheck::Rule> extra = {}) {
  leakcheck::Options options;
  options.max_retries = 0;
  options.extra_ignores = std::move(extra);
  return options;
}

// The first report of a process also reads the symbol tables and debug
// information it needs; everything after that is cached.
void BM_FirstReport(benchmark::State& state) {
  IdleThreads leaked(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!leakcheck::Find(OneListing())) state.SkipWithError("no leak found");
  }
}
BENCHMARK(BM_FirstReport)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// Idle threads ignored by a rule on their stacks (as the runner's pooled threads
// are by default): each listing takes every stack.
void BM_CleanCheckIgnoredByFunction(benchmark::State& state) {
  IdleThreads idle(static_cast<int>(state.range(0)));
  const leakcheck::Options options = OneListing({leakcheck::IgnoreAnyFunction("leakcheck_bench::IdleThreads::Idle")});
  for (auto _ : state) {
    if (leakcheck::Find(options)) state.SkipWithError("an idle thread was reported");
  }
  state.counters["per_thread"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CleanCheckIgnoredByFunction)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Idle threads ignored by id: settled before any stack is taken.
void BM_CleanCheckIgnoredById(benchmark::State& state) {
  IdleThreads idle(static_cast<int>(state.range(0)));
  const leakcheck::Options options = OneListing({leakcheck::IgnoreCurrent()});
  for (auto _ : state) {
    if (leakcheck::Find(options)) state.SkipWithError("an idle thread was reported");
  }
}
BENCHMARK(BM_CleanCheckIgnoredById)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One listing, ids and states only.
void BM_ListThreadsWithoutStacks(benchmark::State& state) {
  IdleThreads idle(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(leakcheck::ListThreads({.stacks = false}));
}
BENCHMARK(BM_ListThreadsWithoutStacks)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A failing check's last listing: every leaked thread's stack, symbolised and
// written into the report.
void BM_Report(benchmark::State& state) {
  IdleThreads leaked(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!leakcheck::Find(OneListing())) state.SkipWithError("no leak found");
  }
}
BENCHMARK(BM_Report)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// The whole check with the default options and one leaked thread: 21 listings
// and 431.071 ms of sleeps before the report.
void BM_DefaultCheckWithOneLeak(benchmark::State& state) {
  IdleThreads leaked(1);
  for (auto _ : state) {
    if (!leakcheck::Find()) state.SkipWithError("no leak found");
  }
}
BENCHMARK(BM_DefaultCheckWithOneLeak)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace leakcheck_bench

BENCHMARK_MAIN();
