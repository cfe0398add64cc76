// A test the entry could not call: runner_tables must refuse it.
#include "runner/runner.h"

namespace {

void TestHidden(runner::T& t) { t.Logf("never runs"); }

}  // namespace
