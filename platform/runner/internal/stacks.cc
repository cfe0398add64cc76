/*
 * Renders thread stacks obtained from the leak checker as indented text. CurrentStack describes
 * the calling thread, AllStacks puts a heading before each listed thread, and both leave the
 * frames to FramesText. A failed lookup becomes a line of text in place of the stacks, so callers
 * have no error to handle.
 */
#include "runner/internal/stacks.h"

#include <cstdio>

#include "leakcheck/threads.h"

namespace runner::internal {
namespace {

// Each frame as two lines, its function and then where it is, both indented.
std::string FramesText(const leakcheck::Thread& thread) {
  if (!thread.stack_available) return "    " + thread.stack;
  std::string text;
  for (const leakcheck::Frame& frame : thread.frames) {
    text += "    " + frame.function + "\n        ";
    if (!frame.file.empty()) {
      text += frame.file + ":" + std::to_string(frame.line);
    } else {
      // With no source file known, the place is an offset and its binary: offset 0x1a2b in prog
      // gives "+0x1a2b prog".
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%zx ", static_cast<std::size_t>(frame.offset));
      text += offset + frame.binary;
    }
    text += "\n";
  }
  if (thread.stack_truncated) text += "    ...\n";
  return text;
}

}  // namespace

std::string CurrentStack() {
  auto [thread, err] = leakcheck::DescribeThread(leakcheck::CurrentThreadId());
  if (err) return "    (no stack: " + err.Message() + ")\n";
  return FramesText(thread);
}

std::string AllStacks() {
  auto [threads, err] = leakcheck::ListThreads({.include_caller = true});
  if (err) return "(no stacks: " + err.Message() + ")\n";
  std::string text;
  for (const leakcheck::Thread& thread : threads) {
    const std::string top = thread.top_function.empty() ? "an unknown function" : thread.top_function;
    text += "thread " + std::to_string(thread.id) + " (" + thread.state + ") at " + top + ":\n" + FramesText(thread) +
            "\n";
  }
  return text;
}

}  // namespace runner::internal
