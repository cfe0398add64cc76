// Usage examples of hushval (the test unit hushval_test), for the test program's
// registration table: each prints an encoded configuration record, and the runner
// compares the printed text with the expected output beside it.
#pragma once

#include <string_view>

namespace hushval_test {

void Example_opaqueString();
void Example_opaqueSlice();
void Example_opaqueMap();

extern const std::string_view Example_opaqueString_output;
extern const std::string_view Example_opaqueSlice_output;
extern const std::string_view Example_opaqueMap_output;

}  // namespace hushval_test
