// The unit's test-main hook after runs that leave the process short of something:
//
//   leakcheck_fault_fixture CASE [runner options...]
//
// Each case is one test that leaves a thread blocked in read() behind (or none,
// for `clean`) and then takes away what the leak check would need: descriptors,
// memory. `crash` runs the check itself with a rule that crashes, to show that the
// runner's crash report covers the check. FAULT_HEADROOM_KB sets how much memory
// `memory` leaves free. `stdin-reader` and `stderr-held` leave a thread inside
// stdio. `descriptors-replaced` runs the check itself too, and fails
// when it closed one of the test's descriptors.
#include <fcntl.h>
#include <malloc.h>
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
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hushval/package_test.h"
#include "leakcheck/leakcheck.h"
#include "runner/runner.h"

namespace fault_fixture {

int never_written[2] = {-1, -1};

[[gnu::noinline]] void ReadForever() {
  char byte;
  while (read(never_written[0], &byte, 1) != 0) {
  }
  std::abort();  // the write end stays open: never reached
}

void LeaveReadingThread(runner::T& t) {
  if (pipe(never_written) != 0) t.Fatalf("pipe: %s", std::strerror(errno));
  std::thread(ReadForever).detach();
}

void TestPasses(runner::T&) {}

// Inside stdio for good: blocked reading standard input (which holds that stream's
// lock while it waits), or holding standard error's lock while blocked in read().
[[gnu::noinline]] void ReadStandardInputForever() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
  }
  std::abort();  // standard input never ends: never reached
}

void TestLeavesStdinReader(runner::T&) { std::thread(ReadStandardInputForever).detach(); }

void TestLeavesStderrHeld(runner::T& t) {
  if (pipe(never_written) != 0) t.Fatalf("pipe: %s", std::strerror(errno));
  std::atomic<bool> held{false};
  std::thread([&held] {
    flockfile(stderr);
    held = true;
    held.notify_all();
    ReadForever();
  }).detach();
  held.wait(false);
}

void TestLeaksReadingThread(runner::T& t) { LeaveReadingThread(t); }

// Every descriptor the limit allows is taken, and kept.
void TestLeaksAndUsesUpDescriptors(runner::T& t) {
  LeaveReadingThread(t);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  if (errno != EMFILE) t.Errorf("open stopped with %s, not EMFILE", std::strerror(errno));
}

// No descriptor above 2 can be opened any more, not even in place of one closed.
void TestLeaksAndLowersDescriptorLimit(runner::T& t) {
  LeaveReadingThread(t);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 3;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) t.Errorf("setrlimit: %s", std::strerror(errno));
}

// Every descriptor above 2 closed, as code about to exec does, and the numbers taken
// again by an empty directory of the test's own: the check must neither read them
// as its task listing nor close them as its reserve.
struct Replaced {
  int fd;
  ino_t ino;
};
std::vector<Replaced> replaced;

void ReplaceDescriptors(runner::T& t) {
  const std::string dir = t.TempDir();
  if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) t.Fatalf("close_range: %s", std::strerror(errno));
  for (int i = 0; i < 8; ++i) {
    struct stat st {};
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || fstat(fd, &st) != 0) t.Fatalf("open %s: %s", dir, std::strerror(errno));
    replaced.push_back({fd, st.st_ino});
  }
}

// Whether the test's descriptors are still open on its directory.
bool ReplacedStillOpen() {
  for (const Replaced& r : replaced) {
    struct stat st {};
    if (fstat(r.fd, &st) != 0 || st.st_ino != r.ino) return false;
  }
  return true;
}

void TestReplacesDescriptors(runner::T& t) { ReplaceDescriptors(t); }

void TestReplacesDescriptorsAndLeaks(runner::T& t) {
  ReplaceDescriptors(t);
  LeaveReadingThread(t);
}

// The address space the process uses now, in bytes.
std::size_t AddressSpace() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Leaves the process, besides the thread in read(), FAULT_HEADROOM_KB of address
// space beyond what it uses and no other free memory: the rest is allocated and
// never given back. (All done in the test, so that nothing changes while the
// check runs: what the run needs to end comes out of the headroom too.)
void TestLeaksAndUsesUpMemory(runner::T& t) {
  LeaveReadingThread(t);
  const char* headroom = std::getenv("FAULT_HEADROOM_KB");
  if (headroom == nullptr || AddressSpace() == 0) t.Fatalf("FAULT_HEADROOM_KB unset or /proc/self/statm unreadable");
  // Taken before the limit, given back after it: address space of its own when large.
  void* kept = std::malloc(std::strtoul(headroom, nullptr, 10) * 1024 + 1);
  const rlimit limit{AddressSpace(), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) t.Errorf("setrlimit: %s", std::strerror(errno));
  for (std::size_t size = std::size_t{1} << 20; size >= 16; size /= 2) {
    while (std::malloc(size) != nullptr) {
    }
  }
  std::free(kept);
}

[[gnu::noinline]] bool CrashingRule(const leakcheck::Thread&) {
  std::raise(SIGSEGV);
  return false;
}

}  // namespace fault_fixture

int main(int argc, char** argv) {
  using namespace fault_fixture;
  static constexpr runner::TestEntry clean[] = {{"TestPasses", TestPasses}};
  static constexpr runner::TestEntry leak[] = {{"TestLeaksReadingThread", TestLeaksReadingThread}};
  static constexpr runner::TestEntry descriptors[] = {{"TestLeaksAndUsesUpDescriptors", TestLeaksAndUsesUpDescriptors}};
  static constexpr runner::TestEntry limit[] = {
      {"TestLeaksAndLowersDescriptorLimit", TestLeaksAndLowersDescriptorLimit}};
  static constexpr runner::TestEntry memory[] = {{"TestLeaksAndUsesUpMemory", TestLeaksAndUsesUpMemory}};
  static constexpr runner::TestEntry stdin_reader[] = {{"TestLeavesStdinReader", TestLeavesStdinReader}};
  static constexpr runner::TestEntry stderr_held[] = {{"TestLeavesStderrHeld", TestLeavesStderrHeld}};
  static constexpr runner::TestEntry replacing[] = {{"TestReplacesDescriptors", TestReplacesDescriptors}};
  static constexpr runner::TestEntry replacing_leak[] = {
      {"TestReplacesDescriptorsAndLeaks", TestReplacesDescriptorsAndLeaks}};

  const std::string_view which = argc > 1 ? argv[1] : "";
  // One arena for all threads, set before the first thread starts: the memory the
  // test leaves free is free for the check too.
  if (which == "memory") mallopt(M_ARENA_MAX, 1);
  std::span<const runner::TestEntry> tests;
  if (which == "clean") tests = clean;
  if (which == "leak" || which == "crash") tests = leak;
  if (which == "descriptors") tests = descriptors;
  if (which == "descriptor-limit") tests = limit;
  if (which == "memory") tests = memory;
  if (which == "stdin-reader") tests = stdin_reader;
  if (which == "stderr-held") tests = stderr_held;
  if (which == "descriptors-replaced") tests = replacing;
  if (which == "descriptors-replaced-leak") tests = replacing_leak;
  if (tests.empty()) {
    std::fprintf(stderr,
                 "usage: %s clean|leak|descriptors|descriptor-limit|memory|crash|descriptors-replaced[-leak]|"
                 "stdin-reader|stderr-held [options]\n",
                 argv[0]);
    return 2;
  }

  // The case name takes the place of the program name for the runner.
  std::vector<const char*> args(argv + 1, argv + argc);
  runner::Main m(args, tests, {}, {}, {});
  if (which == "crash") {
    leakcheck::Options options;
    options.extra_ignores.push_back(leakcheck::IgnoreIf("crashes", CrashingRule));
    return leakcheck::Check(m.Run(), options);
  }
  if (which.starts_with("descriptors-replaced")) {
    (void)leakcheck::Prepare();
    const int code = leakcheck::Check(m.Run());
    if (ReplacedStillOpen()) return code;
    std::fprintf(stderr, "the check closed a descriptor of the test's\n");
    return 3;
  }
  hushval::TestMain(m);
  return m.exitCode;
}
