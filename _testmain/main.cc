// The test program's entry: registers the unit's tests and usage examples with the
// runner and hands control to the unit's test-main hook.
#include <cstdlib>
#include <span>

#include "hushval/opaque_test.h"
#include "hushval/package_test.h"
#include "runner/runner.h"

namespace {

const bool package_path_set = (runner::SetPackagePath("config/hushval"), true);

constexpr runner::TestEntry tests[] = {
    {"TestStringMarshalText", hushval::TestStringMarshalText},
    {"TestStringJSON", hushval::TestStringJSON},
    {"TestStringFmt", hushval::TestStringFmt},
    {"TestStringMarshalBinary", hushval::TestStringMarshalBinary},
};

}  // namespace

int main(int argc, char** argv) {
  static_cast<void>(package_path_set);
  const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  runner::Main m(args, tests, {}, {}, {});
  hushval::TestMain(m);
  std::exit(m.exitCode);  // reached only if the hook returns
}
