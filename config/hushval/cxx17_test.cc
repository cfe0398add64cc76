// Compiled as C++17, hushval/opaque.h says what it needs in one error and nothing
// else (cmake/CompileFailures.cmake); as C++20, the file compiles.
#if defined(CASE_cxx17)  // error once: hushval needs C\+\+20
#endif

#include "hushval/opaque.h"
