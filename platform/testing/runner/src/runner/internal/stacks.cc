/*
 * Turns frames from leakcheck into indented text for reports. The live-stack functions ask
 * leakcheck for threads and format them through FramesText, while CodeStack looks up recorded
 * return addresses and cuts the outer frames before printing. Both routes end in AppendFrame, so
 * the layout is set in one place. A failed lookup becomes a line of the returned text, as callers
 * have no separate error to check.
 */
#include "runner/internal/stacks.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "leakcheck/threads.h"

namespace runner::internal {

void AppendFrame(std::string& text, const leakcheck::Frame& frame) {
  text += "    " + frame.function + "\n        ";
  if (!frame.file.empty()) {
    text += frame.file + ":" + std::to_string(frame.line);
  } else {
    // 32 bytes are enough: "+0x", at most 16 hex digits for a 64-bit offset, a space and the
    // terminator make 21.
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%zx ", static_cast<std::size_t>(frame.offset));
    text += offset + frame.binary;
  }
  text += "\n";
}

namespace {

std::string FramesText(const leakcheck::Thread& thread) {
  if (!thread.stack_available) return "    " + thread.stack;
  std::string text;
  for (const leakcheck::Frame& frame : thread.frames) AppendFrame(text, frame);
  if (thread.stack_truncated) text += "    ...\n";
  return text;
}

}  // namespace

// Demangled templates start with their return type ("void std::__invoke_impl<...>").
bool IsStandardLibrary(const leakcheck::Frame& frame) {
  const std::string_view name = frame.function;
  const std::size_t std = name.find("std::");
  // Its headers: .../include/c++/12/..., and the target's .../include/x86_64-linux-gnu/c++/12/...
  const bool header = frame.file.find("/include/") != std::string::npos &&
                      frame.file.find("/c++/") != std::string::npos;
  // The name must begin with "std::" or have it after a space, before any parameter list. "void
  // std::__invoke_impl<...>(...)" matches at 5; "Run(std::string)" does not, since 4 is past the
  // parenthesis at 3.
  return (std != std::string_view::npos && std < name.find('(') && (std == 0 || name[std - 1] == ' ')) || header;
}

std::string CurrentStack() {
  auto [thread, err] = leakcheck::DescribeThread(leakcheck::CurrentThreadId());
  if (err) return "    (no stack: " + err.Message() + ")\n";
  return FramesText(thread);
}

std::string CodeStack(std::span<const std::uintptr_t> return_addresses) {
  std::vector<const leakcheck::Frame*> frames;
  for (std::uintptr_t address : return_addresses) {
    // A return address is the instruction after the call; one byte less falls inside the call, so
    // the lookup gives the call's own line even when the call ends its function.
    for (const leakcheck::Frame& frame : leakcheck::FramesAt(address - 1)) frames.push_back(&frame);
  }
  auto runner = std::find_if(frames.begin(), frames.end(), [](const leakcheck::Frame* frame) {
    return frame->function.starts_with("runner::internal::");
  });
  if (runner != frames.end()) {
    while (runner != frames.begin() && IsStandardLibrary(**(runner - 1))) --runner;
  } else {
    // On a thread of the test's, no runner frame ends the stack, and its start is
    // the standard library's and the C library's (std::thread, std::async): shown
    // only when nothing else is.
    const auto is_system = [](const leakcheck::Frame* frame) {
      return IsStandardLibrary(*frame) || frame->file.empty();
    };
    while (runner != frames.begin() && is_system(*(runner - 1))) --runner;
    // Every frame looked like system code, so keep them all rather than print nothing.
    if (runner == frames.begin()) runner = frames.end();
  }
  std::string text;
  for (auto it = frames.begin(); it != runner; ++it) AppendFrame(text, **it);
  return text.empty() ? "    (no frames)\n" : text;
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
