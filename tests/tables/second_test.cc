/*
 * Tests in a nested namespace and at global scope, both with external linkage.
 */
#include "runner/runner.h"

namespace tables_fixture::more {

void TestInTheSecondFile(runner::T& t) { t.Logf("in another file and namespace"); }

}  // namespace tables_fixture::more

void TestAtGlobalScope(runner::T& t) { t.Logf("outside every namespace"); }
