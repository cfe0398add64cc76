// What the leak check costs: clean checks with idle threads that a rule ignores,
// one listing, and full reports with stacks. Prints timings; never fails a build.
//
//   cmake --preset ci && cmake --build --preset ci --target leakcheck_bench
//   build/ci/bench/leakcheck_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "leakcheck/leakcheck.h"

namespace leakcheck_bench {

double Max(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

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

// Threads blocked in read() on a pipe that is never written, until the object
// goes. Under ThreadSanitizer such a thread cannot answer the capture signal, so
// the check knows it only from a scan of its stack.
class ReadingThreads {
 public:
  explicit ReadingThreads(int count) {
    if (pipe(fds_) != 0) return;
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Read(); });
    WaitUntilAllRead(count);
  }
  ~ReadingThreads() {
    close(fds_[1]);
    for (std::thread& thread : threads_) thread.join();
    close(fds_[0]);
  }

  [[gnu::noinline]] void Read() {
    ++started_;
    char byte;
    while (read(fds_[0], &byte, 1) > 0) {
    }
  }

 private:
  void WaitUntilAllRead(int count) {
    while (started_ < count) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into the kernel
  }

  int fds_[2] = {-1, -1};
  std::atomic<int> started_{0};
  std::vector<std::thread> threads_;
};

// A thread that cannot answer the capture signal at all: it waits, uninterruptibly,
// for a child that shares its memory (CLONE_VFORK) and neither execs nor exits
// until the object kills it. The signal stays pending on the thread meanwhile.
class UnresponsiveThread {
 public:
  UnresponsiveThread() : thread_([this] { Wait(); }) {
    while (child_ == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the parent is in its wait by now
  }
  ~UnresponsiveThread() {
    kill(child_, SIGKILL);
    thread_.join();
  }

 private:
  // Runs in the child, on a stack of its own, with raw system calls only: no
  // runtime knows this process.
  __attribute__((no_sanitize("address", "thread"))) static int Child(void* arg) {
    static_cast<std::atomic<pid_t>*>(arg)->store(static_cast<pid_t>(syscall(SYS_getpid)));
    for (;;) syscall(SYS_pause);
  }

  [[gnu::noinline]] void Wait() {
    std::vector<char> stack(64 * 1024);
    const pid_t child = clone(Child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child_);
    if (child > 0) waitpid(child, nullptr, 0);
  }

  std::atomic<pid_t> child_{0};
  std::thread thread_;
};

// From the end of a run to its report, default settings, with one thread that
// never answers the capture signal: the 431.071 ms of sleeps and whatever the
// check adds to them.
void BM_ReportWithAnUnresponsiveThread(benchmark::State& state) {
  UnresponsiveThread silent;
  for (auto _ : state) {
    if (!leakcheck::Find()) state.SkipWithError("no leak found");
  }
}
BENCHMARK(BM_ReportWithAnUnresponsiveThread)
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("max", Max)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The clean check right after a run, as the runner ends one: its pooled threads
// woken and joined just before. A joined thread can still be listed while it
// exits. Each repetition is one run; the median and the worst are reported.
void BM_CleanCheckAfterJoins(benchmark::State& state) {
  for (auto _ : state) {
    { IdleThreads pool(4); }
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = leakcheck::Find();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (err) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_CleanCheckAfterJoins)
    ->Iterations(1)
    ->Repetitions(300)
    ->ComputeStatistics("max", Max)
    ->DisplayAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The whole check, default settings, with 100 leaked threads: parked on a
// condition variable (0) or blocked in read() (1).
void BM_HundredLeakedThreads(benchmark::State& state) {
  std::optional<IdleThreads> parked;
  std::optional<ReadingThreads> reading;
  if (state.range(0) == 0) parked.emplace(100);
  if (state.range(0) == 1) reading.emplace(100);
  for (auto _ : state) {
    if (!leakcheck::Find()) state.SkipWithError("no leak found");
  }
}
BENCHMARK(BM_HundredLeakedThreads)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("max", Max)
    ->DisplayAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace leakcheck_bench

BENCHMARK_MAIN();
