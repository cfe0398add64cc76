#include "hushval/package_test.h"

#include <cstdlib>

namespace hushval {

void TestMain(runner::Main& m) {
  const int code = m.Run();
  std::exit(code);
}

}  // namespace hushval
