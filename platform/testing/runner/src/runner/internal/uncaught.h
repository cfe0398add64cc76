// runner/internal/uncaught.h: what an exception that escaped a test was.
//
//   try {
//     RunTheTest();
//   } catch (...) {
//     Report(DescribeCurrentException());  // "std::runtime_error: cannot open \"a.yaml\""
//   }
//
// Names the type of the exception being handled, demangled, and adds its message:
// what() for a std::exception, the text of a thrown string or C string. Call it
// inside a catch block; elsewhere it says that no exception is being handled.
//
// Internal to the runner.
#pragma once

#include <string>

namespace runner::internal {

std::string DescribeCurrentException();

}  // namespace runner::internal
