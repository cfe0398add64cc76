// An error dropped on the floor: each case below must fail to compile under -Werror
// with the warning it names (cmake/CompileFailures.cmake); the rest compiles.
#include "base/error.h"

namespace {

base::Error Check() { return base::Error::New("refused"); }
base::Result<int> Count() { return {1, {}}; }

[[maybe_unused]] int Control() {
  (void)Check();  // dropped on purpose, and said so
  auto [count, err] = Count();
  return err ? 0 : count;
}

#if defined(CASE_error)  // error: nodiscard
[[maybe_unused]] void Case() { Check(); }
#endif

#if defined(CASE_result)  // error: nodiscard
[[maybe_unused]] void Case() { Count(); }
#endif

}  // namespace
