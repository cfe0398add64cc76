// runner/internal/stacks.h: thread stacks as text, for crash and timeout reports.
//
//   std::string here = CurrentStack();  // the calling thread, innermost frame first
//   std::string all = AllStacks();      // every thread of the process
//   std::string thrown = CodeStack(return_addresses);  // a stack recorded earlier
//
// The text is meant for people: one frame a line, indented, ending in a newline.
// Neither call is async-signal-safe; the crash handler has its own way.
//
// Internal to the runner.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace leakcheck {
struct Frame;
}  // namespace leakcheck

namespace runner::internal {

std::string CurrentStack();
std::string AllStacks();

// The frames at these return addresses (innermost first), inlined calls included,
// up to the test's or example's own function: the runner's frames below it are left
// out (CallTestBody and what calls it, the std::function that holds a test). On a
// thread that runs no test, the library frames that start the thread are left out.
std::string CodeStack(std::span<const std::uintptr_t> return_addresses);

// Appends `frame` as the stacks above show it: its function, then its file:line
// (or offset and binary), each on a line of its own, indented.
void AppendFrame(std::string& text, const leakcheck::Frame& frame);

// Whether `frame` is the C++ standard library's (the std::function and std::invoke
// around a test's function, std::thread's start): by its function's name, or by its
// file in the library's headers. For what the stacks above and T::Helper's search
// leave out.
bool IsStandardLibrary(const leakcheck::Frame& frame);

}  // namespace runner::internal
