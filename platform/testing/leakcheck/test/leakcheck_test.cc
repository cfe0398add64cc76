#include "leakcheck/leakcheck.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "leakcheck/internal/describe.h"
#include "leakcheck/internal/proc_text.h"

// The bodies of the threads the tests leave behind, in a namespace of their own so
// that reports name them plainly.
namespace leakcheck_fixture {

// A one-way switch that threads wait on.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Each body counts itself finished afterwards, so that the call it parks in is a
// real frame of it and not a tail call.
std::atomic<int> finished{0};

[[gnu::noinline]] void ParkOnConditionVariable(Gate& gate) {
  gate.Wait();
  ++finished;
}

[[gnu::noinline]] void SleepUntilOpen(Gate& gate) {
  while (!gate.IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++finished;
}

// Sleeps a microsecond at a time: in and out of the kernel all the while.
[[gnu::noinline]] void NapUntilOpen(Gate& gate) {
  const timespec microsecond{0, 1000};
  while (!gate.IsOpen()) nanosleep(&microsecond, nullptr);
  ++finished;
}

[[gnu::noinline]] void ReadUntilClosed(int fd) {
  char byte;
  while (read(fd, &byte, 1) > 0) {
  }
  ++finished;
}

[[gnu::noinline]] void ParkWithSignalsBlocked(Gate& gate) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  gate.Wait();
  ++finished;
}

// Blocks every signal, waits for `unblock`, then parks again with signals open.
[[gnu::noinline]] void UnblockLater(Gate& unblock, Gate& end) {
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  unblock.Wait();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  end.Wait();
  ++finished;
}

// Marked as parked between jobs, around a wait on `gate`, around a sleep, or
// before a wait.
[[gnu::noinline]] void ParkedOnConditionVariable(Gate& gate) {
  const leakcheck::Parked parked;
  gate.Wait();
  ++finished;
}

[[gnu::noinline]] void ParkedInASleepLoop(Gate& gate) {
  const leakcheck::Parked parked;
  while (!gate.IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++finished;
}

[[gnu::noinline]] void WaitsAfterParking(Gate& gate) {
  { const leakcheck::Parked parked; }
  gate.Wait();
  ++finished;
}

// Ends once a check has begun, so within its retry window however slow the machine.
[[gnu::noinline]] void EndOnceChecked() {
  while (!leakcheck::Checking()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++finished;
}

// The child of WaitForChild: shares its parent's memory and stops until it is
// killed. Raw system calls only, as no runtime knows this process.
__attribute__((no_sanitize("address", "thread"))) int StopUntilKilled(void* pid) {
  static_cast<std::atomic<long>*>(pid)->store(syscall(SYS_getpid));
  for (;;) syscall(SYS_pause);
}

// Waits, uninterruptibly, for a child that shares its memory (CLONE_VFORK) and
// neither execs nor exits: the capture signal stays pending on this thread until
// the child is killed.
[[gnu::noinline]] void WaitForChild(std::atomic<long>& pid) {
  std::vector<char> stack(64 * 1024);
  const int child = clone(StopUntilKilled, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &pid);
  if (child > 0) waitpid(child, nullptr, 0);
  ++finished;
}

}  // namespace leakcheck_fixture

// ThreadSanitizer holds a signal back while its thread is in a call it does not
// treat as blocking (read, for one), so the stack of a thread parked there cannot
// be taken; the report then names its functions from a scan of its stack.
#if defined(__SANITIZE_THREAD__)
#define LEAKCHECK_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LEAKCHECK_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace leakcheck {
namespace {

using namespace std::chrono_literals;

#ifdef LEAKCHECK_TEST_THREAD_SANITIZER
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
using leakcheck_fixture::Gate;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool HasFunction(const Thread& thread, std::string_view name) {
  return std::any_of(thread.functions.begin(), thread.functions.end(),
                     [&](const std::string& function) { return FunctionNameMatches(function, name); });
}

// The report entry of thread `id`: from "thread <id> (" to the blank before the
// next entry or to the closing bracket.
std::string EntryOf(const std::string& report, long id) {
  const std::string head = "thread " + std::to_string(id) + " (";
  const std::size_t begin = report.find(head);
  if (begin == std::string::npos) return "";
  std::size_t end = report.find("\n thread ", begin);
  end = end == std::string::npos ? report.size() - 1 : end + 1;
  return report.substr(begin, end - begin);
}

// How long a test waits for the stack of a thread that is expected to answer: far
// beyond the default, which a machine loaded with sanitized test processes can
// exceed. The wait ends with the answer, so it costs nothing when all is well.
constexpr auto kPatient = std::chrono::seconds(10);

// How a report entry begins its stack when the thread did not answer in time.
constexpr std::string_view kNoAnswer = "stack unavailable: the thread did not answer the capture signal in ";

// Starts threads that stay alive until the test ends, and stops and joins all of
// them in TearDown, so that no test sees another's threads.
class LeakCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A runtime may start a helper of its own with the first thread of the process
    // (ThreadSanitizer does): have it started before taking note of what was there.
    std::thread([] {}).join();
    there_before_ = IgnoreCurrent();
  }

  // Options for a check with one listing and no waiting, which also ignores the
  // threads that were there before the test: a runtime helper caught running
  // between its sleeps gives no stack and no system call to know it by, and only
  // the retries of a full check would let it be seen asleep.
  Options Quick(std::vector<Rule> extra = {}) const {
    Options options;
    // A second listing could catch a thread on its way back from the first one's
    // capture signal, still running the handler.
    options.max_retries = 0;
    options.extra_ignores = std::move(extra);
    options.extra_ignores.push_back(there_before_);
    return options;
  }

  void TearDown() override {
    gate_.Open();
    for (Gate* gate : extra_gates_) gate->Open();
    for (int fd : pipe_write_ends_) close(fd);
    for (std::thread& thread : threads_) thread.join();
    for (int fd : pipe_read_ends_) close(fd);
    // A joined thread may stay listed for a moment: wait until ours are gone.
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      auto [alive, err] = ListThreads({.stacks = false});
      if (err || std::none_of(alive.begin(), alive.end(), [this](const Thread& t) { return IsOurs(t.id); })) break;
      std::this_thread::sleep_for(1ms);
    }
  }

  bool IsOurs(long id) const { return std::find(started_.begin(), started_.end(), id) != started_.end(); }

  // Runs `body` on a new thread and returns its kernel id once the thread is in a
  // state that begins with `state` (so that listings see it parked, not starting).
  long Start(std::function<void()> body, std::string_view state) {
    const long started = StartOnly(std::move(body));
    WaitForState({started}, state);
    return started;
  }

  long StartParked() { return StartParked(1).front(); }

  // `count` threads parked on gate_, waited for together.
  std::vector<long> StartParked(int count) {
    std::vector<long> ids;
    for (int i = 0; i < count; ++i) {
      ids.push_back(StartOnly([this] { leakcheck_fixture::ParkOnConditionVariable(gate_); }));
    }
    WaitForState(ids, "waiting on a futex");
    return ids;
  }

  int NewPipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pipe_read_ends_.push_back(fds[0]);
    pipe_write_ends_.push_back(fds[1]);
    return fds[0];
  }

  Gate& NewGate() {
    gates_.emplace_back(std::make_unique<Gate>());
    extra_gates_.push_back(gates_.back().get());
    return *gates_.back();
  }

  // Waits until every thread of `ids` is in a state that begins with `state`.
  static void WaitForState(const std::vector<long>& ids, std::string_view state) {
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      const auto listed = ListThreads({.stacks = false});
      ASSERT_FALSE(listed.err) << listed.err.Message();
      const std::vector<Thread>& threads = listed.value;
      const bool all_there = std::all_of(ids.begin(), ids.end(), [&](long id) {
        return std::any_of(threads.begin(), threads.end(),
                           [&](const Thread& t) { return t.id == id && t.state.starts_with(state); });
      });
      if (all_there) return;
      std::this_thread::sleep_for(100us);
    }
    FAIL() << ids.size() << " threads from " << ids.front() << " never all reached state " << state;
  }

  // Find(options) for a case that needs thread `id`'s stack, made again while the
  // report gives the thread without it because it did not answer the capture
  // signal: a check waits for that only briefly, and a loaded machine may not run
  // the thread in time. Each check starts with the thread back in `state`.
  base::Error FindWithStackOf(long id, std::string_view state, const Options& options) {
    for (auto deadline = std::chrono::steady_clock::now() + 60s;;) {
      WaitForState({id}, state);
      base::Error err = Find(options);
      if (!err || !Contains(EntryOf(err.Message(), id), kNoAnswer) || std::chrono::steady_clock::now() >= deadline) {
        return err;
      }
    }
  }

  Gate gate_;

 private:
  long StartOnly(std::function<void()> body) {
    std::atomic<long> id{0};
    threads_.emplace_back([&id, body = std::move(body)] {
      id = CurrentThreadId();
      body();
    });
    while (id == 0) std::this_thread::yield();
    started_.push_back(id);
    return id;
  }

  std::vector<std::unique_ptr<Gate>> gates_;
  std::vector<Gate*> extra_gates_;
  std::vector<int> pipe_read_ends_, pipe_write_ends_;
  std::vector<std::thread> threads_;
  std::vector<long> started_;
  Rule there_before_;
};

TEST_F(LeakCheckTest, NothingLeakedGivesNoError) {
  const base::Error err = Find();
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(LeakCheckTest, ThreadEndingWithinTheRetryWindowIsNotReported) {
  Start(leakcheck_fixture::EndOnceChecked, "in system call");
  const base::Error err = Find();
  EXPECT_FALSE(err) << err.Message();
}

class LeakedThreadTest : public LeakCheckTest, public ::testing::WithParamInterface<const char*> {
 public:
  long StartCase(std::string_view which) {
    if (which == "condition variable") return StartParked();
    if (which == "sleep loop") {
      return Start([this] { leakcheck_fixture::SleepUntilOpen(gate_); }, "in system call");
    }
    const int fd = NewPipe();
    return Start([fd] { leakcheck_fixture::ReadUntilClosed(fd); }, "in system call read");
  }
};

struct Expectation {
  std::string_view which, state, function;
  // A sleeper that has just woken is runnable until it sleeps again; on a busy
  // machine the listing can see it so.
  bool may_be_running;
  bool stack_held_back;  // no stack under ThreadSanitizer (see above)
};
constexpr Expectation kLeaks[] = {
    {"condition variable", "waiting on a futex", "leakcheck_fixture::ParkOnConditionVariable", false, false},
    {"sleep loop", "in system call clock_nanosleep", "leakcheck_fixture::SleepUntilOpen", true, false},
    {"pipe read", "in system call read", "leakcheck_fixture::ReadUntilClosed", false, kThreadSanitizer},
};

TEST_P(LeakedThreadTest, IsReportedWithItsStateAndItsOwnFunction) {
  const Expectation& expected = *std::find_if(std::begin(kLeaks), std::end(kLeaks),
                                              [](const Expectation& e) { return e.which == GetParam(); });
  const long id = StartCase(expected.which);

  // A sleeper caught awake and then too slow to answer would leave the entry with
  // no function at all: there is no parked stack to scan.
  const base::Error err = expected.stack_held_back ? Find(Quick()) : FindWithStackOf(id, expected.state, Quick());
  ASSERT_TRUE(err);
  const std::string entry = EntryOf(err.Message(), id);
  ASSERT_FALSE(entry.empty()) << err.Message();
  const std::string head = "thread " + std::to_string(id) + " (";
  EXPECT_TRUE(entry.starts_with(head + std::string(expected.state) + ") at ") ||
              (expected.may_be_running && entry.starts_with(head + "running) at ")))
      << entry;
  EXPECT_TRUE(Contains(entry, std::string(expected.function) + "(")) << entry;
  if (expected.stack_held_back) {
    EXPECT_TRUE(Contains(entry, "stack unavailable")) << entry;
    return;
  }

  auto [thread, describe_err] = DescribeThread(id, kPatient);
  ASSERT_FALSE(describe_err) << describe_err.Message();
  EXPECT_TRUE(thread.stack_available);
  EXPECT_TRUE(thread.may_run_program_code);
  EXPECT_FALSE(thread.top_function.empty());
  EXPECT_TRUE(HasFunction(thread, expected.function)) << thread.stack;
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeakedThreadTest, ::testing::Values("condition variable", "sleep loop", "pipe read"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A thread's state comes from two files read one after the other: a thread that
// goes to sleep between them is still seen in its system call, never as a sleeper
// outside any call, and one that wakes between them as running.
TEST_F(LeakCheckTest, ThreadGoingInAndOutOfASleepIsSeenInItsCallOrRunning) {
  const long id = Start([this] { leakcheck_fixture::NapUntilOpen(gate_); }, "in system call");
  for (int listing = 0; listing < 2000; ++listing) {
    auto [threads, err] = ListThreads({.stacks = false});
    ASSERT_FALSE(err) << err.Message();
    const auto found = std::find_if(threads.begin(), threads.end(), [&](const Thread& t) { return t.id == id; });
    ASSERT_NE(found, threads.end());
    const bool in_its_call = found->state.starts_with("in system call ") && found->state.ends_with("nanosleep");
    ASSERT_TRUE(in_its_call || found->state == "running") << "listing " << listing << ": " << found->state;
  }
}

TEST_F(LeakCheckTest, FramesOfTheProgramCarryFileAndLine) {
  const long id = StartParked();
  auto [thread, err] = DescribeThread(id, kPatient);
  ASSERT_FALSE(err) << err.Message();
  const auto own = std::find_if(thread.frames.begin(), thread.frames.end(), [](const Frame& frame) {
    return FunctionNameMatches(frame.function, "leakcheck_fixture::ParkOnConditionVariable");
  });
  ASSERT_NE(own, thread.frames.end()) << thread.stack;
  EXPECT_TRUE(own->program_code);
  EXPECT_TRUE(own->file.ends_with("leakcheck_test.cc")) << own->file;
  EXPECT_GT(own->line, 0);
  EXPECT_TRUE(Contains(thread.stack, own->function + "\n\t" + own->file + ":" + std::to_string(own->line) + "\n"))
      << thread.stack;
  // The outermost frames are the C library's thread start, named from its symbols.
  EXPECT_FALSE(thread.frames.back().program_code);
  EXPECT_TRUE(Contains(thread.stack, "\n\t+0x")) << thread.stack;
}

// Counts the listings of a check through a rule that never matches.
Rule CountListingsOf(long id, std::atomic<int>& listings) {
  return IgnoreIf("counts listings", [id, &listings](const Thread& thread) {
    if (thread.id == id) ++listings;
    return false;
  });
}

TEST_F(LeakCheckTest, RetriesWithTheBackoffBeforeReporting) {
  const long id = StartParked();
  struct Case {
    int max_retries;
    std::chrono::microseconds max_sleep;
    int listings;
    std::chrono::microseconds slept;  // the sum of the sleeps between listings
  };
  const Case cases[] = {
      {20, 100ms, 21, 431'071us},  // the defaults
      {3, 100ms, 4, 7us},
      {6, 4us, 7, 1us + 2us + 4us + 4us + 4us + 4us},
      {0, 100ms, 1, 0us},
  };
  for (const Case& c : cases) {
    std::atomic<int> listings{0};
    Options options;
    options.max_retries = c.max_retries;
    options.max_sleep = c.max_sleep;
    options.extra_ignores = {CountListingsOf(id, listings)};
    const auto start = std::chrono::steady_clock::now();
    const base::Error err = Find(options);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(err && !EntryOf(err.Message(), id).empty()) << c.max_retries;
    EXPECT_EQ(listings, c.listings) << c.max_retries;
    EXPECT_GE(took, c.slept) << c.max_retries;  // sleeps never end early
  }
}

TEST(RetryDelayTest, DoublesFromOneMicrosecondUpToTheCap) {
  std::vector<std::chrono::microseconds> delays;
  for (int attempt = 0; attempt < 20; ++attempt) delays.push_back(RetryDelay(attempt, 100ms));
  EXPECT_EQ(delays.front(), 1us);
  EXPECT_EQ(delays[16], 65'536us);
  EXPECT_EQ(delays[17], 100ms);
  EXPECT_EQ(delays[19], 100ms);
  EXPECT_EQ(std::accumulate(delays.begin(), delays.end(), std::chrono::microseconds{0}), 431'071us);
  EXPECT_EQ(RetryDelay(3, 5us), 5us);
  EXPECT_EQ(RetryDelay(62, 100ms), 100ms);  // no overflow of the shift
  EXPECT_EQ(RetryDelay(1000, 7us), 7us);
  EXPECT_EQ(RetryDelay(2, -1us), 0us);
}

TEST(FunctionNameMatchesTest, MatchesTheWholeNameWithParametersOrTemplateArguments) {
  struct Case {
    std::string_view function, name;
    bool matches;
  };
  const Case cases[] = {
      {"ns::f", "ns::f", true},
      {"ns::f(int)", "ns::f", true},
      {"ns::f<int>(int)", "ns::f", true},
      {"ns::f()::{lambda()#1}::operator()() const", "ns::f", true},
      {"ns::f(int) [clone .cold]", "ns::f", true},
      {"ns::f[abi:cxx11]()", "ns::f", true},  // returns a std::string
      // A function template's return type comes first, and may hold blanks itself.
      {"void ns::f<int>(int)", "ns::f", true},
      {"std::vector<int, std::allocator<int> > ns::f<int>()", "ns::f", true},
      {"void other::g(ns::f<int>)", "ns::f", false},
      {"void other::g<x, ns::f>()", "ns::f", false},
      {"ns::operator<<(std::ostream&, int)", "ns::operator<", false},
      {"ns::operator<<(std::ostream&, int)", "ns::operator<<", true},
      {"bool ns::operator< <int>(ns::S, int)", "ns::operator<", true},
      {"ns::fg()", "ns::f", false},
      {"ns::f::g()", "ns::f", false},
      {"other::ns::f()", "ns::f", false},
      {"ns::f()", "", false},
      {"", "ns::f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FunctionNameMatches(c.function, c.name), c.matches) << c.function << " / " << c.name;
  }
}

// ---- The text of /proc files ----

TEST(ProcTextTest, SyscallRecordGivesTheCallWithWhereItEnteredOrRunning) {
  struct Case {
    std::string_view text;
    bool parsed;
    bool running;
    long number;
    std::uintptr_t sp, pc;
  };
  const Case cases[] = {
      {"running\n", true, true, -1, 0, 0},
      {"202 0x7f1 0x80 0x0 0x0 0x0 0x0 0x7ffd2a10 0x7f3b44\n", true, false, 202, 0x7ffd2a10, 0x7f3b44},
      {"-1 0x7ffd2a10 0x7f3b44\n", true, false, -1, 0x7ffd2a10, 0x7f3b44},  // blocked outside a call
      {"7\n", true, false, 7, 0, 0},                                        // no addresses shown
      {"", false, false, 0, 0, 0},
      {" \n", false, false, 0, 0, 0},
      {"x1 0x1 0x2\n", false, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<internal::SyscallRecord> record = internal::ParseSyscallRecord(c.text);
    ASSERT_EQ(record.has_value(), c.parsed) << c.text;
    if (!record) continue;
    EXPECT_EQ(record->running, c.running) << c.text;
    EXPECT_EQ(record->number, c.number) << c.text;
    EXPECT_EQ(record->sp, c.sp) << c.text;
    EXPECT_EQ(record->pc, c.pc) << c.text;
  }
}

TEST(ProcTextTest, StatIsReadAfterTheLastParenthesisOfTheName) {
  struct Case {
    std::string_view text;
    bool parsed;
    char letter;
    bool exiting;
  };
  const Case cases[] = {
      {"12 (worker) S 1 12 12 0 -1 4194560 0 0\n", true, 'S', false},
      {"12 (worker) R 1 12 12 0 -1 4194564 0 0\n", true, 'R', true},  // flags hold 0x4
      {"12 (a (b) c) D 1 12 12 0 -1 0\n", true, 'D', false},
      {"12 (a) R 1 2 3 4 5 4) S 1 12 12 0 -1 0\n", true, 'S', false},  // a name that looks like fields
      {"12 (worker) S 1 12\n", false, '?', false},
      {"12 worker S 1 12 12 0 -1 0\n", false, '?', false},
      {"12 (worker) SS 1 12 12 0 -1 0\n", false, '?', false},
      {"12 (worker) S 1 12 12 0 -1 0x4\n", false, '?', false},
  };
  for (const Case& c : cases) {
    const std::optional<internal::StatRecord> stat = internal::ParseStat(c.text);
    ASSERT_EQ(stat.has_value(), c.parsed) << c.text;
    if (!stat) continue;
    EXPECT_EQ(stat->letter, c.letter) << c.text;
    EXPECT_EQ(stat->exiting, c.exiting) << c.text;
  }
}

TEST(ProcTextTest, ThreadCountIsTheTwentiethFieldOfStat) {
  EXPECT_EQ(internal::ParseThreadCount("4321 (a) 1 2 3) S 1 4321 4321 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 7 0 99\n"),
            7);
  EXPECT_EQ(internal::ParseThreadCount("4321 (a) S 1 4321 4321 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 x 0 99\n"),
            std::nullopt);
  EXPECT_EQ(internal::ParseThreadCount("4321 (a) S 1 4321 4321 0 -1 4194560\n"), std::nullopt);
  EXPECT_EQ(internal::ParseThreadCount("4321 a S 1 4321 4321 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 7 0 99\n"),
            std::nullopt);
}

TEST(ProcTextTest, StartTimeIsTheTwentySecondFieldOfStat) {
  EXPECT_EQ(internal::ParseStartTime("4321 (a) 1 2 3) S 1 4321 4321 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 7 0 99 8\n"),
            99u);
  EXPECT_EQ(internal::ParseStartTime("4321 (a) S 1 4321 4321 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 7 0 -99\n"),
            std::nullopt);
  EXPECT_EQ(internal::ParseStartTime("4321 (a) S 1 4321 4321 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 7 0\n"), std::nullopt);
}

TEST(ProcTextTest, SignalBitReadsOneSignalOfASetLine) {
  const std::string_view status = "Name:\tw\nSigPnd:\t0000000000000000\nSigBlk:\t8000000000000001\nSigIgn:\tzz\n";
  EXPECT_EQ(internal::SignalBit(status, "\nSigBlk:\t", 1), true);
  EXPECT_EQ(internal::SignalBit(status, "\nSigBlk:\t", 2), false);
  EXPECT_EQ(internal::SignalBit(status, "\nSigBlk:\t", 64), true);
  EXPECT_EQ(internal::SignalBit(status, "\nSigPnd:\t", 1), false);
  EXPECT_EQ(internal::SignalBit(status, "\nSigIgn:\t", 1), std::nullopt);  // not hexadecimal
  EXPECT_EQ(internal::SignalBit(status, "\nShdPnd:\t", 1), std::nullopt);  // no such line
}

TEST(ProcTextTest, MapsLineGivesTheRangeAndWhetherItIsExecutable) {
  const std::optional<internal::Mapping> code =
      internal::ParseMapsLine("7f0000-7f1000 r-xp 00000000 08:01 123 /usr/lib/libc.so.6");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->start, 0x7f0000u);
  EXPECT_EQ(code->end, 0x7f1000u);
  EXPECT_TRUE(code->executable);
  const std::optional<internal::Mapping> stack =
      internal::ParseMapsLine("7ffd000-7ffe000 rw-p 00000000 00:00 0 [stack]");
  ASSERT_TRUE(stack);
  EXPECT_FALSE(stack->executable);
  for (std::string_view bad : {"", "garbage", "7f0000 r-xp", "7f0000-zz r-xp", "-7f1000 r-xp"}) {
    EXPECT_FALSE(internal::ParseMapsLine(bad)) << bad;
  }
}

TEST(ProcTextTest, UnknownCallsAndStatesAreShownAsTheyAre) {
  EXPECT_EQ(internal::SyscallNameOf(SYS_futex), "futex");
  EXPECT_EQ(internal::SyscallNameOf(-7), "syscall -7");
  EXPECT_EQ(internal::StateOfSyscall("futex"), "waiting on a futex");
  EXPECT_EQ(internal::StateOfSyscall("syscall 999"), "in system call syscall 999");
  EXPECT_EQ(internal::StateOfLetter('D'), "waiting uninterruptibly");
  EXPECT_EQ(internal::StateOfLetter('Q'), "in state Q");
}

// The default rules on threads as a listing could see them, stack unavailable:
// a runtime's helper parked in the kernel is ignored, and a thread that a runtime
// is still starting (system code alone, in a short call) is not, or a leaked
// thread listed that early would pass the check.
TEST(DefaultRulesTest, IgnoreRuntimeThreadsOnlyWhileParked) {
  const auto site = [](std::string function, std::string binary) {
    Frame frame;
    frame.function = std::move(function);
    frame.binary = std::move(binary);
    return frame;
  };
  const Frame libc_site = site("syscall", "/usr/lib/x86_64-linux-gnu/libc.so.6");
  const Frame asan_site = site("internal_sched_yield",
                               "/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.asan-x86_64.so");
  const Frame tsan_site = site("internal_usleep", "/usr/lib/x86_64-linux-gnu/libtsan.so.2");
  struct Case {
    std::string_view what, syscall;
    Frame site;
    bool program_code, ignored;
  };
  const Case cases[] = {
      {"C library helper waiting on a futex", "futex", libc_site, false, true},
      {"C library helper in a read", "read", libc_site, false, true},
      {"sanitizer helper asleep", "nanosleep", tsan_site, false, true},
      {"program thread waiting on a futex", "futex", libc_site, true, false},
      {"thread being started, yielding to its starter", "sched_yield", asan_site, false, false},
      {"thread being started, mapping its signal stack", "syscall 9", asan_site, false, false},
      {"thread being started, in the C library", "syscall 334", libc_site, false, false},
      {"runtime thread running", "", Frame{}, false, false},
  };
  const std::vector<Rule> rules = DefaultRules();
  for (const Case& c : cases) {
    Thread thread;
    thread.id = 1;
    thread.syscall = std::string(c.syscall);
    thread.state = c.syscall.empty() ? "running" : "in system call " + thread.syscall;
    thread.syscall_site = c.site;
    thread.may_run_program_code = c.program_code;
    const bool ignored = std::any_of(rules.begin(), rules.end(),
                                     [&](const Rule& rule) { return rule.matches(thread); });
    EXPECT_EQ(ignored, c.ignored) << c.what;
  }
}

// A thread parked in pause whose live stack holds no code of the program, as one
// started at pause itself: cleared by that scan only when it could not be asked
// for its stack. One that was asked but did not answer in time, as on a loaded
// machine, may have been started by the program; ignoring it would miss a leak.
TEST(DescribeTest, ScanOfTheLiveStackClearsOnlyAThreadThatCouldNotBeAsked) {
  struct Case {
    std::string_view what;
    internal::Capture capture;
    bool ignored;
  };
  const Case cases[] = {
      {"blocks the capture signal", internal::Capture::kSignalBlocked, true},
      {"no capture signal could be used", internal::Capture::kNoSignal, true},
      {"did not answer in time", internal::Capture::kNoAnswer, false},
  };
  const std::vector<Rule> rules = DefaultRules();
  for (const Case& c : cases) {
    internal::OsThread os;
    os.id = 1;
    os.syscall = "pause";
    os.state = "in system call pause";
    os.stack.capture = c.capture;
    os.stack.scanned = true;  // no word found that points into the program
    const Thread thread = internal::Describe(os);
    EXPECT_FALSE(thread.stack_available) << c.what;
    EXPECT_EQ(thread.may_run_program_code, !c.ignored) << c.what;
    const bool ignored = std::any_of(rules.begin(), rules.end(),
                                     [&](const Rule& rule) { return rule.matches(thread); });
    EXPECT_EQ(ignored, c.ignored) << c.what;
  }
}

TEST_F(LeakCheckTest, ExtraRulesSilenceALeak) {
  const long id = StartParked();
  auto [thread, err] = DescribeThread(id, kPatient);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(thread.top_function.empty()) << thread.stack;

  struct Case {
    Rule rule;
    bool silences;
  };
  const Case cases[] = {
      {IgnoreTopFunction(thread.top_function), true},
      {IgnoreTopFunction("leakcheck_fixture::ParkOnConditionVariable"), false},  // on the stack, not on top
      {IgnoreAnyFunction("leakcheck_fixture::ParkOnConditionVariable"), true},
      {IgnoreAnyFunction("leakcheck_fixture::SleepUntilOpen"), false},
      {IgnoreState("waiting on a futex"), true},
      {IgnoreState("in system call"), false},
      {IgnoreIf("by id", [id](const Thread& t) { return t.id == id; }), true},
      {IgnoreCurrent(), true},
  };
  for (const Case& c : cases) {
    const base::Error found = FindWithStackOf(id, "waiting on a futex", Quick({c.rule}));
    EXPECT_EQ(!found, c.silences) << c.rule.description << ": " << found.Message();
  }
}

// A thread marked as parked between jobs is no leak while it waits on a futex
// inside the mark, and one otherwise.
TEST_F(LeakCheckTest, ParkedThreadIsIgnoredOnlyWhileItWaitsOnAFutexInsideTheMark) {
  struct Case {
    std::string_view what;
    void (*body)(Gate&);
    std::string_view state;
    bool marked, ignored;
  };
  const Case cases[] = {
      {"waiting on a condition variable", leakcheck_fixture::ParkedOnConditionVariable, "waiting on a futex", true,
       true},
      {"sleeping", leakcheck_fixture::ParkedInASleepLoop, "in system call", true, false},
      {"waiting after the mark has gone", leakcheck_fixture::WaitsAfterParking, "waiting on a futex", false, false},
  };
  for (const Case& c : cases) {
    Gate& gate = NewGate();
    const long id = Start([&gate, body = c.body] { body(gate); }, c.state);
    EXPECT_EQ(Parked::IsParked(id), c.marked) << c.what;
    const base::Error err = Find(Quick());
    EXPECT_EQ(EntryOf(err.Message(), id).empty(), c.ignored) << c.what << ": " << err.Message();
  }
  EXPECT_FALSE(Parked::IsParked(CurrentThreadId()));
}

TEST_F(LeakCheckTest, IgnoreCurrentStillReportsThreadsStartedAfterIt) {
  const long before = StartParked();
  const Rule alive_now = IgnoreCurrent();
  const long after = Start([this] { leakcheck_fixture::SleepUntilOpen(gate_); }, "in system call");

  const base::Error err = Find(Quick({alive_now}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(EntryOf(err.Message(), before).empty()) << err.Message();
  EXPECT_FALSE(EntryOf(err.Message(), after).empty()) << err.Message();
}

// The main thread is noted by its id alone, the process's own. A forked child has
// another: once the parent has ended, that id is free, and a thread of the child
// may be given it. There the rule must not take the id for the thread it noted.
TEST(IgnoreCurrentTest, MainThreadNotedIsNoneOfThemInAForkedChild) {
  Thread main_thread;
  main_thread.id = getpid();
  Rule alive_then;
  std::thread([&alive_then] { alive_then = IgnoreCurrent(); }).join();  // made off the main thread, so it holds it
  ASSERT_TRUE(alive_then.matches(main_thread));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(alive_then.matches(main_thread) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child took thread " << main_thread.id << " for the main thread noted in its parent";
}

TEST_F(LeakCheckTest, ThreadBlockingAllSignalsIsReportedWithoutAStack) {
  const long id = Start([this] { leakcheck_fixture::ParkWithSignalsBlocked(gate_); }, "waiting on a futex");

  const base::Error err = Find(Quick());
  ASSERT_TRUE(err);
  const std::string entry = EntryOf(err.Message(), id);
  EXPECT_TRUE(entry.starts_with("thread " + std::to_string(id) + " (waiting on a futex) at an unknown function:\n"))
      << err.Message();
  EXPECT_TRUE(Contains(entry, "stack unavailable: the thread blocks the capture signal")) << entry;

  auto [thread, describe_err] = DescribeThread(id);
  ASSERT_FALSE(describe_err) << describe_err.Message();
  EXPECT_FALSE(thread.stack_available);
  EXPECT_TRUE(thread.functions.empty());
  EXPECT_EQ(thread.syscall, "futex");
  EXPECT_FALSE(thread.syscall_site.function.empty());
  EXPECT_TRUE(thread.may_run_program_code);  // its live stack holds return addresses into this test
}

TEST_F(LeakCheckTest, LateAnswerToAnAbandonedCaptureChangesNothing) {
  Gate& unblock = NewGate();
  const long id = Start([&] { leakcheck_fixture::UnblockLater(unblock, gate_); }, "waiting on a futex");
  // The capture signal stays queued on the thread while it blocks signals.
  auto [blocked, err] = DescribeThread(id);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(blocked.stack_available);

  unblock.Open();  // the queued signal now runs the handler with a stale ticket
  std::this_thread::sleep_for(20ms);
  WaitForState({id}, "waiting on a futex");

  auto [parked, parked_err] = DescribeThread(id, kPatient);
  ASSERT_FALSE(parked_err) << parked_err.Message();
  EXPECT_TRUE(parked.stack_available);
  EXPECT_TRUE(HasFunction(parked, "leakcheck_fixture::UnblockLater")) << parked.stack;
}

TEST_F(LeakCheckTest, ReportHoldsEveryThreadInOnePairOfBrackets) {
  const long parked = StartParked();
  const long sleeping = Start([this] { leakcheck_fixture::SleepUntilOpen(gate_); }, "in system call");
  // Thread ids wrap around on a busy machine: the later thread may have the lower one.
  const long first = std::min(parked, sleeping), second = std::max(parked, sleeping);

  const base::Error err = Find(Quick());
  ASSERT_TRUE(err);
  const std::string& report = err.Message();
  const std::string heading = "unexpected threads found:\n";
  ASSERT_TRUE(report.starts_with(heading + "[thread ")) << report;
  EXPECT_TRUE(report.ends_with("\n]")) << report;
  // Entries in ascending id order, each after a single blank; the stack lines in
  // between start with a function name or a tab, never with a bracket.
  const std::string first_entry = EntryOf(report, first), second_entry = EntryOf(report, second);
  ASSERT_FALSE(first_entry.empty());
  ASSERT_FALSE(second_entry.empty());
  EXPECT_EQ(report.find(first_entry), heading.size() + 1) << report;
  EXPECT_EQ(report.find(" " + second_entry), heading.size() + 1 + first_entry.size()) << report;
  EXPECT_EQ(report.size(), heading.size() + 1 + first_entry.size() + 1 + second_entry.size() + 1) << report;
  EXPECT_TRUE(Contains(first_entry, "\n")) << "the stack starts on the next line";
}

TEST_F(LeakCheckTest, CheckLeavesAFailedRunAlone) {
  const long id = StartParked();
  std::atomic<int> listings{0};
  Options options = Quick({CountListingsOf(id, listings)});
  EXPECT_EQ(Check(3, options), 3);
  EXPECT_EQ(Check(1, options), 1);
  EXPECT_EQ(listings, 0) << "a failed run must not be checked";
}

TEST_F(LeakCheckTest, CheckPassesAPassedRunWithoutLeaks) { EXPECT_EQ(Check(0), 0); }

TEST_F(LeakCheckTest, ListsTheCallerOnlyWhenAsked) {
  const long self = CurrentThreadId();
  auto [others, err] = ListThreads();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(std::none_of(others.begin(), others.end(), [&](const Thread& t) { return t.id == self; }));

  auto [all, all_err] = ListThreads({.include_caller = true});
  ASSERT_FALSE(all_err) << all_err.Message();
  const auto me = std::find_if(all.begin(), all.end(), [&](const Thread& t) { return t.id == self; });
  ASSERT_NE(me, all.end());
  EXPECT_EQ(me->state, "running");
  EXPECT_TRUE(me->stack_available);
  // The stack starts in this test, not in the lister.
  EXPECT_TRUE(Contains(me->top_function, "ListsTheCallerOnlyWhenAsked")) << me->stack;
}

TEST_F(LeakCheckTest, DescribeThreadFailsForAThreadThatIsNotAlive) {
  EXPECT_TRUE(DescribeThread(-1).err);
  long id = 0;
  std::thread([&id] { id = CurrentThreadId(); }).join();
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (DescribeThread(id).err) return;
    std::this_thread::sleep_for(1ms);
  }
  FAIL() << "thread " << id << " is still described after it ended";
}

// The C library's timer helper thread blocks every signal and waits in the kernel
// without a frame of the program; a thread of the program in the same position
// is a leak.
TEST_F(LeakCheckTest, RuntimeHelperThreadIsIgnoredButAProgramThreadLikeItIsNot) {
  const auto listed_before = ListThreads({.stacks = false});
  ASSERT_FALSE(listed_before.err) << listed_before.err.Message();
  const std::vector<Thread>& before = listed_before.value;
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD;
  event.sigev_notify_function = [](sigval) {};
  timer_t timer;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);  // starts the helper once per process
  auto [after, after_err] = ListThreads({.stacks = false});
  ASSERT_FALSE(after_err) << after_err.Message();
  const auto helper = std::find_if(after.begin(), after.end(), [&](const Thread& t) {
    return std::none_of(before.begin(), before.end(), [&](const Thread& b) { return b.id == t.id; });
  });
  ASSERT_NE(helper, after.end()) << "no timer helper thread appeared";
  const long helper_id = helper->id;
  WaitForState({helper_id}, "in system call");

  auto [described, describe_err] = DescribeThread(helper_id);
  ASSERT_FALSE(describe_err) << describe_err.Message();
  EXPECT_FALSE(described.stack_available);
  EXPECT_FALSE(described.may_run_program_code) << FormatThread(described);
  const base::Error helper_err = Find(Quick());
  EXPECT_FALSE(helper_err) << helper_err.Message();

  const long own = Start([this] { leakcheck_fixture::ParkWithSignalsBlocked(gate_); }, "waiting on a futex");
  const base::Error err = Find(Quick());
  ASSERT_TRUE(err);
  EXPECT_FALSE(EntryOf(err.Message(), own).empty()) << err.Message();
  EXPECT_TRUE(EntryOf(err.Message(), helper_id).empty()) << err.Message();
  timer_delete(timer);
}

TEST_F(LeakCheckTest, ThreadThatCannotAnswerIsReportedSayingWhy) {
  std::atomic<long> child{0};
  const long id = Start([&child] { leakcheck_fixture::WaitForChild(child); }, "in system call");
  while (child == 0) std::this_thread::yield();
  const base::Error err = Find(Quick());
  kill(static_cast<pid_t>(child), SIGKILL);  // lets the thread end, for TearDown
  ASSERT_TRUE(err);
  const std::string entry = EntryOf(err.Message(), id);
  EXPECT_TRUE(Contains(entry, kNoAnswer)) << entry;
}

// More threads than a listing has slots for at first (256): each one gets its stack.
TEST_F(LeakCheckTest, EveryThreadOfALargeListingGetsItsStack) {
  const std::vector<long> ids = StartParked(260);
  auto [threads, err] = ListThreads({.answer_timeout = kPatient});
  ASSERT_FALSE(err) << err.Message();
  for (const long id : ids) {
    const auto found = std::find_if(threads.begin(), threads.end(), [&](const Thread& t) { return t.id == id; });
    ASSERT_NE(found, threads.end()) << id;
    EXPECT_TRUE(HasFunction(*found, "leakcheck_fixture::ParkOnConditionVariable")) << FormatThread(*found);
  }
}

// Threads that start and end while listings run: every listing stays whole and
// consistent, and no late handler disturbs the next.
TEST_F(LeakCheckTest, ListingCopesWithThreadsComingAndGoing) {
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    while (!stop) std::thread([] { std::this_thread::sleep_for(50us); }).join();
  });
  const long parked = StartParked();
  for (int round = 0; round < 20; ++round) {
    // Patient, but not kPatient: a churning thread that is dying when signalled
    // never answers, and each listing may wait for one of them.
    auto [threads, err] = ListThreads({.answer_timeout = std::chrono::seconds(1)});
    ASSERT_FALSE(err) << err.Message();
    std::vector<long> ids;
    for (const Thread& thread : threads) {
      ids.push_back(thread.id);
      EXPECT_FALSE(thread.state.empty());
      EXPECT_EQ(thread.stack_available, !thread.functions.empty()) << FormatThread(thread);
      EXPECT_EQ(thread.stack_available, !Contains(thread.stack, "stack unavailable")) << FormatThread(thread);
    }
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    const auto found = std::find_if(threads.begin(), threads.end(), [&](const Thread& t) { return t.id == parked; });
    ASSERT_NE(found, threads.end());
    EXPECT_TRUE(HasFunction(*found, "leakcheck_fixture::ParkOnConditionVariable")) << found->stack;
  }
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace leakcheck
