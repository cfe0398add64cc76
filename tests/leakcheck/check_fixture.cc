// Ends like a test run: a result code, then leakcheck::Check on it.
//
//   leakcheck_check_fixture CODE THREAD
//
// CODE is the run's result code. THREAD is what the "run" leaves behind: none, a
// thread blocked in read() that never ends (leaked), the same with every signal
// blocked (blocked), or a thread that ends once the check has begun, so within its
// retry window however slow the machine (ends-soon), or a chain of threads each
// of which starts the next and ends once the check has begun (chain). Leaked threads are detached
// and still blocked when the process exits. Some waits end at the first signal,
// and the thread with them: a thread of the program's code that sleeps once
// (sleeps-once), one started at the C library's pause itself (pause-start); the
// check begins once they wait. The C library's own helper threads (helpers: timers
// and message-queue notices by thread, asynchronous I/O, name lookup) are no leak.
// With main-exits, the check runs on a thread of its own once the main thread has
// ended, which stays listed as a zombie until the process ends. Threads alive when
// leakcheck::Prepare is called, before the run, are not the run's (before-run; with
// a leak of the run's own, before-run-and-leaked); reused-id gives the id of one
// that ended to a thread left behind. Exit status 4 when a thread never gets where
// it should. A child process that shares the memory, started by clone without
// CLONE_THREAD, counts as a thread (shares-memory); a forked one, with a copy of
// its own, does not (forked).
#include <aio.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "leakcheck/leakcheck.h"

#if defined(__SANITIZE_THREAD__)
#define CHECK_FIXTURE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHECK_FIXTURE_THREAD_SANITIZER 1
#endif
#endif

namespace check_fixture {

int never_written[2];

[[gnu::noinline]] void ReadForever() {
  char byte;
  while (read(never_written[0], &byte, 1) != 0) {
  }
  std::abort();  // the write end stays open: never reached
}

[[gnu::noinline]] void ReadForeverWithSignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  ReadForever();
}

[[gnu::noinline]] void SleepOnce() { sleep(1'000'000); }

// The C library's helpers as its users start them; one the machine does not offer
// (no message queues, say) is left out.
void StartLibraryHelpers() {
  sigevent by_thread{};
  by_thread.sigev_notify = SIGEV_THREAD;
  by_thread.sigev_notify_function = [](sigval) {};
  timer_t timer;
  timer_create(CLOCK_MONOTONIC, &by_thread, &timer);
  const std::string queue = "/leakcheck_fixture_" + std::to_string(getpid());
  if (const mqd_t q = mq_open(queue.c_str(), O_CREAT | O_RDWR, 0600, nullptr); q != mqd_t(-1)) {
    mq_notify(q, &by_thread);
    mq_unlink(queue.c_str());
  }
  static char byte;
  static aiocb read_request{};
  read_request.aio_fildes = never_written[0];
  read_request.aio_buf = &byte;
  read_request.aio_nbytes = 1;
  aio_read(&read_request);
#ifndef CHECK_FIXTURE_THREAD_SANITIZER  // its helper allocates on a thread the runtime never saw start
  static gaicb lookup{};
  lookup.ar_name = "localhost";
  static gaicb* lookups[] = {&lookup};
  getaddrinfo_a(GAI_NOWAIT, lookups, 1, nullptr);
#endif
}

// Waits until a thread other than the caller is in system call `name`, so that the
// check finds it parked there rather than on its way.
void WaitUntilAThreadIsIn(std::string_view name) {
  for (int i = 0; i < 10'000; ++i) {
    auto [threads, err] = leakcheck::ListThreads({.stacks = false});
    for (const leakcheck::Thread& thread : threads) {
      if (thread.syscall == name) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::_Exit(4);
}

// Once the check has begun, starts the next of its kind and ends: at every moment
// one is alive, and each listing finds it just gone.
void* StartNextAndEnd(void*) {
  while (!leakcheck::Checking()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pthread_attr_t detached;
  pthread_attr_init(&detached);
  pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
  pthread_t next;
  if (pthread_create(&next, &detached, StartNextAndEnd, nullptr) != 0) std::_Exit(4);
  return nullptr;
}

[[gnu::noinline]] void EndSoon() {
  while (!leakcheck::Checking()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Whether thread `id` of this process is a zombie, from the state letter in its
// stat file, after the last ")".
bool IsZombie(long id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

[[noreturn]] void CheckAfterMainEnded(long main_id, int code) {
  for (int i = 0; !IsZombie(main_id); ++i) {
    if (i == 10'000) std::_Exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::exit(leakcheck::Check(code));
}

// A thread of the program's own code parked on a condition variable until told to
// end; `id` is its kernel id once it runs.
struct Waiter {
  std::mutex mutex;
  std::condition_variable told;
  bool end = false;
  std::atomic<long> id{0};
};

[[gnu::noinline]] void WaitUntilTold(Waiter& waiter) {
  waiter.id = leakcheck::CurrentThreadId();
  std::unique_lock lock(waiter.mutex);
  waiter.told.wait(lock, [&waiter] { return waiter.end; });
}

std::thread StartWaiter(Waiter& waiter) {
  std::thread thread(WaitUntilTold, std::ref(waiter));
  while (waiter.id == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  WaitUntilAThreadIsIn("futex");
  return thread;
}

// A thread alive before the run ends during it, and the kernel gives its id to a
// thread the run leaves behind (chosen through ns_last_pid, which takes a pid
// namespace of the fixture's own). Exit status 77 when the id cannot be chosen.
[[noreturn]] void ReuseIdOfThreadAliveBefore(int code) {
  Waiter before;
  std::thread thread = StartWaiter(before);
  (void)leakcheck::Prepare();
  leakcheck::Options options;
  options.extra_ignores.push_back(leakcheck::IgnoreCurrent());
  // Later than the ended thread's start by more than a clock tick, the unit of
  // the start times that tell the two apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    const std::lock_guard lock(before.mutex);
    before.end = true;
  }
  before.told.notify_all();
  thread.join();
  const std::string entry = "/proc/self/task/" + std::to_string(before.id);
  for (int i = 0; access(entry.c_str(), F_OK) == 0; ++i) {
    if (i == 10'000) std::_Exit(4);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
  last_pid << before.id - 1 << std::flush;
  if (!last_pid) std::_Exit(77);
  static std::atomic<long> reused{0};
  std::thread([] {
    reused = leakcheck::CurrentThreadId();
    ReadForever();
  }).detach();
  while (reused == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (reused != before.id) std::_Exit(77);
  WaitUntilAThreadIsIn("read");
  std::exit(leakcheck::Check(code, options));
}

// A child that lives until this process ends, by system calls alone: started by
// clone with CLONE_VM, it shares the sanitizers' state of the thread that started
// it, which instrumented code would change under that thread's feet.
long parent_id = 0;

__attribute__((no_sanitize("address"), no_sanitize("thread"), no_sanitize("undefined"))) int LiveUntilParentEnds(
    void*) {
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
  if (syscall(SYS_getppid) != parent_id) syscall(SYS_exit, 0);
  for (;;) syscall(SYS_pause);
}

// A process of its own that shares this one's memory (shares-memory), or has a
// copy of it (forked).
void StartChild(bool share_memory) {
  parent_id = getpid();
  if (!share_memory) {
    if (fork() == 0) LiveUntilParentEnds(nullptr);
    return;
  }
  static char stack[64 * 1024];
  if (clone(LiveUntilParentEnds, stack + sizeof stack, CLONE_VM | SIGCHLD, nullptr) < 0) std::_Exit(3);
}

}  // namespace check_fixture

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s CODE none|leaked|blocked|ends-soon|chain|main-exits|sleeps-once|pause-start|helpers|"
                 "before-run[-and-leaked]|reused-id|shares-memory|forked\n",
                 argv[0]);
    return 2;
  }
  const int code = std::atoi(argv[1]);
  const std::string_view thread = argv[2];
  if (pipe(check_fixture::never_written) != 0) return 3;
  if (thread == "leaked") std::thread(check_fixture::ReadForever).detach();
  if (thread == "blocked") std::thread(check_fixture::ReadForeverWithSignalsBlocked).detach();
  if (thread == "ends-soon") std::thread(check_fixture::EndSoon).detach();
  if (thread == "chain") std::thread(check_fixture::StartNextAndEnd, nullptr).detach();
  if (thread == "sleeps-once") {
    std::thread(check_fixture::SleepOnce).detach();
    check_fixture::WaitUntilAThreadIsIn("clock_nanosleep");
  }
  if (thread == "pause-start") {
    pthread_t started;
    const auto start = reinterpret_cast<void* (*)(void*)>(reinterpret_cast<void (*)()>(pause));
    if (pthread_create(&started, nullptr, start, nullptr) != 0) return 3;
    pthread_detach(started);
    check_fixture::WaitUntilAThreadIsIn("pause");
  }
  if (thread == "helpers") check_fixture::StartLibraryHelpers();
  if (thread == "before-run" || thread == "before-run-and-leaked") {
    // As by a static constructor or a library: started before the run, never ended.
    static check_fixture::Waiter& before = *new check_fixture::Waiter;  // never destroyed: it has a waiter
    check_fixture::StartWaiter(before).detach();
    (void)leakcheck::Prepare();
    if (thread == "before-run-and-leaked") {
      std::thread(check_fixture::ReadForever).detach();
      check_fixture::WaitUntilAThreadIsIn("read");
    }
  }
  if (thread == "reused-id") check_fixture::ReuseIdOfThreadAliveBefore(code);
  if (thread == "shares-memory" || thread == "forked") check_fixture::StartChild(thread == "shares-memory");
  if (thread == "main-exits") {
    std::thread(check_fixture::CheckAfterMainEnded, leakcheck::CurrentThreadId(), code).detach();
    pthread_exit(nullptr);
  }
  return leakcheck::Check(code);
}
