// The test program's entry: registers the unit's tests and usage examples with the
// runner and hands control to the unit's test-main hook.
#include <cstdlib>
#include <span>

#include "hushval/package_test.h"
#include "runner/runner.h"
#include "tables.h"  // tests, benchmarks, fuzz_targets, examples: written from the test sources

namespace {

const bool package_path_set = (runner::SetPackagePath("config/hushval"), true);

}  // namespace

int main(int argc, char** argv) {
  static_cast<void>(package_path_set);
  const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  runner::Main m(args, tests, benchmarks, fuzz_targets, examples);
  hushval::TestMain(m);
  std::exit(m.exitCode);  // reached only if the hook returns
}
