#include "hushval/package_test.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "leakcheck/leakcheck.h"

namespace hushval {

// A thread still alive after a passing run fails the run: it would outlive the
// tests that started it.
void TestMain(runner::Main& m) {
  // Before the run, so that a test that uses up descriptors or memory still gets a
  // real check; an error here comes back from the check.
  (void)leakcheck::Prepare();
  const int code = leakcheck::Check(m.Run());
  if (code == 0) std::exit(0);
  // Threads may still be running after a failed run: leave without destroying the
  // statics they may be using (destroying a condition variable with a waiter
  // blocks forever).
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace hushval
