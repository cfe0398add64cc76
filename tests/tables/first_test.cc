// Tests of a small unit whose program registers nothing by hand: its tables come
// from this file and the others beside it, in source order.
#include <cstdio>

#include "runner/runner.h"

namespace tables_fixture {

void TestFirst(runner::T& t) { t.Logf("first in the first file"); }

// Not a test: the name goes on with a lower-case letter.
void Testable(runner::T& t) { t.Errorf("never registered"); }

void TestSecond(runner::T& t) { t.Logf("second in the first file"); }

// Not compiled, so not registered: the entry would name a function that is not there.
#if 0
void TestSwitchedOff(runner::T& t) { t.Errorf("never compiled"); }
#endif

// A trailing return type hides neither this test nor the next.
auto TestTrailingReturnType(runner::T& t) -> void { t.Logf("written with a trailing return type"); }

void TestThird([[maybe_unused]] runner::T& t) {}

}  // namespace tables_fixture
