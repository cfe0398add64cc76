// runner/internal/stacks.h: thread stacks as text, for crash and timeout reports.
//
//   std::string here = CurrentStack();  // the calling thread, innermost frame first
//   std::string all = AllStacks();      // every thread of the process
//
// The text is meant for people: one frame a line, indented, ending in a newline.
// Neither call is async-signal-safe; the crash handler has its own way.
//
// Internal to the runner.
#pragma once

#include <string>

namespace runner::internal {

std::string CurrentStack();
std::string AllStacks();

}  // namespace runner::internal
