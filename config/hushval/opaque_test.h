// The unit's own tests of String, for the test program's registration table.
#pragma once

#include "runner/runner.h"

namespace hushval {

void TestStringMarshalText(runner::T& t);
void TestStringJSON(runner::T& t);
void TestStringFmt(runner::T& t);
void TestStringMarshalBinary(runner::T& t);

}  // namespace hushval
