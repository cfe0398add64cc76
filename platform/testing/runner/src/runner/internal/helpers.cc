#include "runner/internal/helpers.h"

#include <execinfo.h>

#include <string>

#include "leakcheck/threads.h"
#include "runner/internal/stacks.h"

namespace runner::internal {
namespace {

using leakcheck::Frame;

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The frames of one level with their inlined calls, innermost first.
struct Frames {
  std::vector<const Frame*> frames;
  std::size_t top = 0;   // [0, top) are the test's own: its function and what it called
  bool has_top = false;  // CallTestBody or CallCleanup is on the stack
};

Frames Expand(std::span<const std::uintptr_t> stack) {
  Frames out;
  for (std::uintptr_t address : stack) {
    for (const Frame& frame : leakcheck::FramesAt(address - 1)) out.frames.push_back(&frame);
  }
  out.top = out.frames.size();
  for (std::size_t i = 0; i < out.frames.size(); ++i) {
    if (out.frames[i]->function.starts_with("runner::internal::CallTestBody(") ||
        out.frames[i]->function.starts_with("runner::internal::CallCleanup(")) {
      out.top = i;
      out.has_top = true;
      break;
    }
  }
  // Between the test's function and the top lies the std::function that holds it.
  while (out.has_top && out.top > 0 && IsStandardLibrary(*out.frames[out.top - 1])) --out.top;
  return out;
}

bool IsHelper(const Frame& frame, std::span<const std::uintptr_t> helpers) {
  if (frame.function == "??") return false;  // no symbol: nothing to tell functions apart by
  for (std::uintptr_t helper : helpers) {
    if (leakcheck::FramesAt(helper - 1).front().function == frame.function) return true;
  }
  return false;
}

bool IsAt(const Frame& frame, SourceLocation where) {
  return frame.line > 0 && static_cast<unsigned>(frame.line) == where.line() &&
         BaseName(frame.file) == BaseName(where.file_name());
}

}  // namespace

std::uintptr_t CodeAddress(const void* return_address) { return reinterpret_cast<std::uintptr_t>(return_address); }

[[gnu::noinline]] std::vector<std::uintptr_t> ReturnAddresses() {
  void* addresses[kMaxFrames + 1];
  const int depth = ::backtrace(addresses, kMaxFrames + 1);
  std::vector<std::uintptr_t> stack;
  for (int i = 1; i < depth; ++i) stack.push_back(CodeAddress(addresses[i]));  // [0] is this function
  return stack;
}

Position ReportedPosition(SourceLocation where, std::span<const Level> levels) {
  const Position unchanged{where.file_name(), where.line()};
  if (levels.empty()) return unchanged;
  Frames frames = Expand(levels.front().stack);
  std::size_t i = 0;
  while (i < frames.top && !IsAt(*frames.frames[i], where)) ++i;
  if (i == frames.top) return unchanged;

  const Frame* outermost = nullptr;  // the last helper frame passed
  for (std::size_t level = 0;;) {
    for (; i < frames.top; ++i) {
      const Frame& frame = *frames.frames[i];
      if (!IsHelper(frame, levels[level].helpers)) {
        return frame.file.empty() ? unchanged : Position{frame.file.c_str(), static_cast<unsigned>(frame.line)};
      }
      outermost = &frame;
    }
    // A thread the test started has no top: its frames were all helpers.
    if (level == 0 && !frames.has_top) return unchanged;
    if (++level == levels.size() || !frames.has_top) break;
    frames = Expand(levels[level].stack);
    i = 0;
  }
  if (outermost == nullptr || outermost->file.empty()) return unchanged;
  return {outermost->file.c_str(), static_cast<unsigned>(outermost->line)};
}

[[gnu::noinline]] void CallTestBody(const std::function<void(T&)>& fn, T& t) {
  fn(t);
  asm volatile("");  // not a tail call: this frame stays on the stack below the test's
}

[[gnu::noinline]] void CallCleanup(const std::function<void()>& fn) {
  fn();
  asm volatile("");  // as above
}

}  // namespace runner::internal
