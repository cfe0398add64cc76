/*
 * Functions that print, each paired with its expected output.
 */
#include <cstdio>
#include <string_view>

namespace tables_fixture {

void ExamplePrints() { std::printf("one\ntwo\n"); }

// Without extern, a const here would have internal linkage.
extern const std::string_view ExamplePrints_output = "one\ntwo\n";

void Example_unordered() { std::printf("b\na\n"); }

extern const std::string_view Example_unordered_unordered_output = "a\nb\n";

}  // namespace tables_fixture
