// The unit's test-main hook: runs the registered tests and examples and ends the
// process with the result.
#pragma once

#include "runner/runner.h"

namespace hushval {

void TestMain(runner::Main& m);

}  // namespace hushval
