// Ends like a test run: a result code, then leakcheck::Check on it.
//
//   leakcheck_check_fixture CODE THREAD
//
// CODE is the run's result code. THREAD is what the "run" leaves behind: none, a
// thread blocked in read() that never ends (leaked), the same with every signal
// blocked (blocked), or a thread that ends once the check has begun, so within its
// retry window however slow the machine (ends-soon). Leaked threads are detached
// and still blocked when the process exits. With main-exits, the check runs on a
// thread of its own once the main thread has ended, which stays listed as a zombie
// until the process ends; exit status 4 if it never does.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "leakcheck/leakcheck.h"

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

}  // namespace check_fixture

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CODE none|leaked|blocked|ends-soon|main-exits\n", argv[0]);
    return 2;
  }
  const int code = std::atoi(argv[1]);
  const std::string_view thread = argv[2];
  if (pipe(check_fixture::never_written) != 0) return 3;
  if (thread == "leaked") std::thread(check_fixture::ReadForever).detach();
  if (thread == "blocked") std::thread(check_fixture::ReadForeverWithSignalsBlocked).detach();
  if (thread == "ends-soon") std::thread(check_fixture::EndSoon).detach();
  if (thread == "main-exits") {
    std::thread(check_fixture::CheckAfterMainEnded, leakcheck::CurrentThreadId(), code).detach();
    pthread_exit(nullptr);
  }
  return leakcheck::Check(code);
}
