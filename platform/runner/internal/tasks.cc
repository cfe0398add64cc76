#include "runner/internal/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "runner/internal/crash_report.h"


namespace runner::internal {
namespace {

// ---- Spinning ----

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a thread spins before it sleeps: long enough to cover the hand-over
// of an empty subtest many times over, short enough that an idle pool costs
// nothing worth measuring. No spinning where there is no second processor to
// make progress meanwhile.
std::chrono::nanoseconds SpinBudget() {
  static const std::chrono::nanoseconds budget =
      std::thread::hardware_concurrency() > 1 ? std::chrono::microseconds(50) : std::chrono::nanoseconds(0);
  return budget;
}

// Spins until `done()` holds or the budget is spent; returns whether it held.
//
// The spinner yields between rounds because the thread it waits for may be queued
// on this very processor: the scheduler likes to wake a thread where its waker runs,
// and a caller and its worker that hand bodies back and forth soon share one. Pure
// spinning would then hold the other off for the whole budget, every hand-over.
// Where the processor has nothing else to run, the yield returns at once.
template <class Done>
bool SpinUntil(Done done) {
  const std::chrono::nanoseconds budget = SpinBudget();
  if (budget.count() == 0) return done();
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() - start > budget) return done();
    std::this_thread::yield();
  }
}

// A worker's `state`.
enum : std::uint32_t {
  kIdle,     // waiting for a body, spinning
  kParked,   // waiting for a body, asleep on `state`
  kHasBody,  // a body has been handed over
  kStop,     // the pool closes: end the thread
};

}  // namespace

struct Tasks::Worker {
  std::atomic<std::uint32_t> state{kIdle};
  const std::function<void()>* body = nullptr;  // set before state becomes kHasBody
  // Bodies finished so far. A caller waits for it to pass the value it had when
  // the body was handed over, so that it never looks at its own, already gone,
  // stack frame after the end; the count lives as long as the pool.
  std::atomic<std::uint32_t> finished{0};
  // Callers asleep on `finished`, or about to be. A count, not a flag the worker
  // clears: the worker's late look at it after one body must not use up the
  // wake-up that the caller of the next body is waiting for.
  std::atomic<int> sleeping_callers{0};
  std::thread thread;

  // Sleeping, once spinning is over: on a condition variable rather than a bare
  // futex, so that sanitizers see the wait for what it is (ThreadSanitizer delivers
  // signals, such as the leak checker's stack capture, only inside calls it knows
  // to block). Both the worker and its caller sleep here; a wake-up wakes both and
  // each checks its own word.
  std::mutex sleep_mu;
  std::condition_variable wake;

  // Sleeps while `word` holds `value`.
  void Sleep(const std::atomic<std::uint32_t>& word, std::uint32_t value) {
    std::unique_lock lock(sleep_mu);
    wake.wait(lock, [&word, value] { return word.load() != value; });
  }
  // Call after changing a word that a sleeper may wait on.
  void WakeAll() {
    { const std::lock_guard lock(sleep_mu); }  // a sleeper between its check and its wait has the lock
    wake.notify_all();
  }
};

Tasks::Tasks() = default;

Tasks::~Tasks() { Close(); }

base::Error Tasks::Run(const std::function<void()>& body) {
  auto [running, err] = Start(body);
  if (!err) Wait(running);
  return err;
}

base::Result<Tasks::Running> Tasks::Start(const std::function<void()>& body) {
  std::uint32_t ticket = 0;
  Worker* worker = PopIdle(ticket);
  if (worker != nullptr) {
    worker->body = &body;
    if (worker->state.exchange(kHasBody) == kParked) worker->WakeAll();
  } else {
    const std::lock_guard lock(mu_);
    worker = workers_.emplace_back(std::make_unique<Worker>()).get();
    try {
      worker->thread = std::thread(&Tasks::Work, this, std::ref(*worker), &body);
    } catch (const std::system_error& e) {
      workers_.pop_back();
      return {{}, base::Error::New(std::string("cannot start a task thread: ") + e.what())};
    }
  }
  return {{worker, ticket}, {}};
}

void Tasks::Wait(const Running& running) { WaitForTask(*running.worker, running.ticket); }

Tasks::Worker* Tasks::PopIdle(std::uint32_t& ticket) {
  const std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  Worker* worker = idle_.back();
  idle_.pop_back();
  // Read under the lock that the worker held while it counted its last body and
  // came back to the list: the count cannot move until this caller's body ends.
  ticket = worker->finished.load(std::memory_order_relaxed);
  return worker;
}

void Tasks::Work(Worker& worker, const std::function<void()>* body) {
  const AltSignalStack alt_stack;  // lets the crash report run even when the stack overflows
  while (body != nullptr) {
    (*body)();
    {
      const std::lock_guard lock(mu_);
      worker.finished.fetch_add(1);  // seq_cst, paired with the caller's sleeping_callers
      idle_.push_back(&worker);
    }
    if (worker.sleeping_callers.load() > 0) worker.WakeAll();
    body = WaitForTask(worker);
  }
}

void Tasks::Close() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    const std::lock_guard lock(mu_);
    workers.swap(workers_);
    idle_.clear();
  }
  for (const auto& worker : workers) {
    if (worker->state.exchange(kStop) == kParked) worker->WakeAll();
  }
  for (const auto& worker : workers) worker->thread.join();
}

std::size_t Tasks::ThreadCount() {
  const std::lock_guard lock(mu_);
  return workers_.size();
}

// Not inlined, so that the name shows on the stack of a waiting thread.
[[gnu::noinline]] const std::function<void()>* WaitForTask(Tasks::Worker& worker) {
  const auto has_news = [&worker] {
    const std::uint32_t state = worker.state.load(std::memory_order_acquire);
    return state == kHasBody || state == kStop;
  };
  if (!SpinUntil(has_news)) {
    for (;;) {
      std::uint32_t state = worker.state.load(std::memory_order_acquire);
      if (state == kHasBody || state == kStop) break;
      if (state == kIdle && !worker.state.compare_exchange_strong(state, kParked)) continue;
      worker.Sleep(worker.state, kParked);
    }
  }
  if (worker.state.load(std::memory_order_acquire) == kStop) return nullptr;
  worker.state.store(kIdle, std::memory_order_relaxed);  // nobody hands over again before this body ends
  return worker.body;
}

[[gnu::noinline]] void WaitForTask(Tasks::Worker& worker, std::uint32_t ticket) {
  const auto ended = [&worker, ticket] { return worker.finished.load(std::memory_order_acquire) != ticket; };
  if (SpinUntil(ended)) return;
  // All seq_cst: either the worker sees this caller counted after counting its
  // body, or this caller sees the body counted after counting itself.
  worker.sleeping_callers.fetch_add(1);
  if (worker.finished.load() == ticket) worker.Sleep(worker.finished, ticket);
  worker.sleeping_callers.fetch_sub(1);
}

}  // namespace runner::internal
