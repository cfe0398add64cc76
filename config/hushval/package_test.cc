#include "hushval/package_test.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "leakcheck/leakcheck.h"

namespace hushval {
namespace {

// Flushes standard output unless another thread holds it. A thread the run left
// behind may be inside stdio for good (one reading standard input holds that
// stream's lock while it waits), and fflush(nullptr) would wait for it forever.
void FlushStandardOutput() {
  if (ftrylockfile(stdout) != 0) return;
  std::cout.flush();
  std::fflush(stdout);
  funlockfile(stdout);
}

}  // namespace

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
  FlushStandardOutput();
  std::_Exit(code);
}

}  // namespace hushval
