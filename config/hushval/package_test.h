// hushval/package_test.h: the unit's test-main hook, to which the test program's
// entry hands its run handle.
//
//   runner::Main m(args, tests, benchmarks, fuzz_targets, examples);
//   hushval::TestMain(m);  // ends the process
//
// TestMain runs the tests and examples, then, after a passing run, checks that no
// thread the run started is still alive (leakcheck::Check), and ends the process
// with the result: 0 only when both passed. After a failure it ends without
// destroying static objects, which threads left running may still be using.
#pragma once

#include "runner/runner.h"

namespace hushval {

void TestMain(runner::Main& m);

}  // namespace hushval
