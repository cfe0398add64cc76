#include "hushval/package_test.h"

#include <cstdlib>

#include "leakcheck/leakcheck.h"

namespace hushval {

// A thread still alive after a passing run fails the run: it would outlive the
// tests that started it.
void TestMain(runner::Main& m) {
  const int code = m.Run();
  std::exit(leakcheck::Check(code));
}

}  // namespace hushval
