// The test program's entry: registers the unit's tests and usage examples with the
// runner and hands control to the unit's test-main hook.
#include <cstdlib>
#include <span>

#include "hushval/doc_test.h"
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

const runner::ExampleEntry examples[] = {
    {"Example_opaqueString", hushval_test::Example_opaqueString, hushval_test::Example_opaqueString_output, false},
    {"Example_opaqueSlice", hushval_test::Example_opaqueSlice, hushval_test::Example_opaqueSlice_output, false},
    {"Example_opaqueMap", hushval_test::Example_opaqueMap, hushval_test::Example_opaqueMap_output, false},
};

}  // namespace

int main(int argc, char** argv) {
  static_cast<void>(package_path_set);
  const std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc));
  runner::Main m(args, tests, {}, {}, examples);
  hushval::TestMain(m);
  std::exit(m.exitCode);  // reached only if the hook returns
}
