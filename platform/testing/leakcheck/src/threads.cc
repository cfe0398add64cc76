#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "leakcheck/internal/describe.h"
#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/symbolizer.h"
#include "leakcheck/leakcheck.h"
#include "leakcheck/threads.h"

namespace leakcheck {
namespace internal {
namespace {

std::string Unavailable(const RawStack& stack) {
  switch (stack.capture) {
    case Capture::kNotTried:
      return "not asked for";
    case Capture::kTaken:
      return "";
    case Capture::kSignalBlocked:
      return "the thread blocks the capture signal";
    case Capture::kNoAnswer: {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%.1f ms", static_cast<double>(stack.waited.count()) / 1000);
      return std::string("the thread did not answer the capture signal in ") + waited;
    }
    case Capture::kNoSignal:
      return "no capture signal could be used";
    case Capture::kExiting:
      return "the thread is exiting";
    case Capture::kDeferred:
      return "not asked for yet: the capture signal would end its wait";
    case Capture::kGone:
      return "the thread ended";
  }
  return "";
}

// "function\n\tfile:line\n", or "function\n\t+0xoffset binary\n" without a line.
void AppendFrameText(std::string& text, const Frame& frame) {
  char number[2 + 16 + 1];
  text.append(frame.function).append("\n\t");
  if (!frame.file.empty()) {
    std::snprintf(number, sizeof number, "%d", frame.line);
    text.append(frame.file).append(":").append(number);
  } else {
    std::snprintf(number, sizeof number, "0x%" PRIxPTR, frame.offset);
    text.append("+").append(number).append(" ").append(frame.binary);
  }
  text.append("\n");
}

// Frames above the interrupted one belong to the capture itself. When the signal
// frame is not known (a stack taken directly, or a handler the sanitizer runtime
// called late), those are the leading frames of this layer's internals, of its
// listing entry points and of the runtime.
bool IsCaptureMachinery(const Frame& frame) {
  return frame.function.starts_with("leakcheck::internal::") ||
         FunctionNameMatches(frame.function, "leakcheck::ListThreads") ||
         FunctionNameMatches(frame.function, "leakcheck::DescribeThread") || IsSanitizerRuntime(frame);
}

std::vector<Frame> SymbolizeStack(const RawStack& stack) {
  std::vector<Frame> frames;
  frames.reserve(stack.pcs.size() + 4);
  const std::size_t first = stack.interrupted >= 0 ? static_cast<std::size_t>(stack.interrupted) : 0;
  for (std::size_t i = first; i < stack.pcs.size(); ++i) {
    // A return address points after its call; the call itself is one byte back.
    const bool exact = static_cast<int>(i) == stack.interrupted;
    const std::vector<Frame>& at = Symbolize(exact ? stack.pcs[i] : stack.pcs[i] - 1);
    frames.insert(frames.end(), at.begin(), at.end());
  }
  if (stack.interrupted < 0) {
    const auto own = std::find_if_not(frames.begin(), frames.end(), IsCaptureMachinery);
    frames.erase(frames.begin(), own);
  }
  return frames;
}

// A code address found on a stack: a return address points just after its call.
bool PointsIntoProgramCode(std::uintptr_t word) {
  const std::vector<Frame>& frames = Symbolize(word - 1);
  return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.program_code; });
}

// For a stack that could not be taken: the functions its live stack points into,
// as a guide to what the thread runs (not a verified call chain).
void AppendCodeFound(std::string& text, const RawStack& stack) {
  constexpr std::size_t kMaxShown = 64;
  if (stack.code_words.empty()) return;
  text += "\tcode addresses found on its stack, innermost first (a guide; stale values possible):\n";
  std::string last;
  for (std::size_t i = 0; i < stack.code_words.size() && i < kMaxShown; ++i) {
    const Frame& frame = Symbolize(stack.code_words[i] - 1).back();
    std::string shown = frame.function;
    if (shown == "??") {
      char offset[2 + 16 + 1];
      std::snprintf(offset, sizeof offset, "0x%" PRIxPTR, frame.offset);
      shown.append(" +").append(offset).append(" ").append(frame.binary);
    }
    if (shown == last) continue;
    text.append("\t\t").append(shown).append("\n");
    last = std::move(shown);
  }
}

// The address inside frame `i`: a return address points just after its call.
std::uintptr_t CodeAddress(const RawStack& stack, std::size_t i) {
  return static_cast<int>(i) == stack.interrupted ? stack.pcs[i] : stack.pcs[i] - 1;
}

// Whether the thread's start routine is anything but an internal function of the
// C library, which starts its own helper threads at such functions: one the C
// library exports (pause, sleep: handed to pthread_create by the program), or code
// of another library (the C++ library's start of a std::thread, whose call of the
// program's function an optimiser may have made a jump, leaving no frame of the
// program). Below the routine lie the C library's thread start, an internal
// function, and its clone call, with at most a sanitizer's wrapper between.
bool StartedByTheProgram(const RawStack& stack) {
  const std::size_t first = stack.interrupted >= 0 ? static_cast<std::size_t>(stack.interrupted) : 0;
  if (stack.truncated || stack.pcs.size() < first + 3) return false;
  const std::size_t clone = stack.pcs.size() - 1;
  const std::size_t thread_start = clone - 1;
  const std::uintptr_t start_address = CodeAddress(stack, thread_start);
  const std::string& c_library = Symbolize(start_address).back().binary;
  if (c_library != Symbolize(CodeAddress(stack, clone)).back().binary || InExportedFunction(start_address)) {
    return false;
  }
  for (std::size_t i = thread_start; i-- > first;) {
    const std::uintptr_t address = CodeAddress(stack, i);
    const Frame& routine = Symbolize(address).back();
    if (!IsSanitizerRuntime(routine)) return routine.binary != c_library || InExportedFunction(address);
  }
  return false;
}

}  // namespace

Thread Summarize(const OsThread& os) {
  Thread thread;
  thread.id = os.id;
  thread.state = os.state;
  thread.syscall = os.syscall;
  return thread;
}

Thread Describe(const OsThread& os) {
  Thread thread = Summarize(os);
  if (os.syscall_pc != 0) thread.syscall_site = Symbolize(os.syscall_pc - 1).front();
  if (os.stack.capture != Capture::kTaken) {
    thread.stack = "\tstack unavailable: " + Unavailable(os.stack) + "\n";
    if (!thread.syscall_site.function.empty()) {
      thread.stack += "\tin a system call issued by " + thread.syscall_site.function + "\n";
    }
    // The scan clears only a thread that could not be asked. One that was asked
    // and did not answer in time (on a loaded machine, say) may still have been
    // started at a routine of the program's choosing, which only its stack shows.
    const bool unanswered = os.stack.capture == Capture::kNoAnswer;
    thread.may_run_program_code = unanswered || !os.stack.scanned || thread.syscall_site.program_code ||
                                  std::any_of(os.stack.code_words.begin(), os.stack.code_words.end(),
                                              PointsIntoProgramCode);
    AppendCodeFound(thread.stack, os.stack);
    return thread;
  }
  thread.stack_available = true;
  thread.frames = SymbolizeStack(os.stack);
  thread.functions.reserve(thread.frames.size());
  thread.stack.reserve(thread.frames.size() * 96);
  for (const Frame& frame : thread.frames) {
    thread.functions.push_back(frame.function);
    AppendFrameText(thread.stack, frame);
  }
  thread.stack_truncated = os.stack.truncated;
  if (thread.stack_truncated) thread.stack += "...\n\tdeeper frames not recorded\n";
  if (!thread.frames.empty()) thread.top_function = thread.frames.front().function;
  thread.may_run_program_code = thread.stack_truncated ||
                                std::any_of(thread.frames.begin(), thread.frames.end(),
                                            [](const Frame& f) { return f.program_code; }) ||
                                StartedByTheProgram(os.stack);
  return thread;
}

}  // namespace internal

base::Result<std::vector<Thread>> ListThreads(const ListOptions& options) {
  auto [listed, err] = internal::ListOsThreads();
  if (err) return {{}, err};
  if (!options.include_caller) {
    const long self = internal::CurrentThreadId();
    std::erase_if(listed, [self](const internal::OsThread& thread) { return thread.id == self; });
  }
  if (options.stacks) {
    std::vector<internal::OsThread*> targets;
    for (internal::OsThread& thread : listed) targets.push_back(&thread);
    internal::CaptureStacks(targets, options.answer_timeout);
    std::erase_if(listed,
                  [](const internal::OsThread& thread) { return thread.stack.capture == internal::Capture::kGone; });
  }
  std::vector<Thread> threads;
  threads.reserve(listed.size());
  for (const internal::OsThread& thread : listed) {
    threads.push_back(options.stacks ? internal::Describe(thread) : internal::Summarize(thread));
  }
  return {std::move(threads), {}};
}

base::Result<Thread> DescribeThread(long id, std::chrono::microseconds answer_timeout) {
  auto [listed, err] = internal::ListOsThreads();
  if (err) return {{}, err};
  const auto found = std::find_if(listed.begin(), listed.end(),
                                  [id](const internal::OsThread& thread) { return thread.id == id; });
  const base::Error gone = base::Error::New("thread " + std::to_string(id) + " is not alive");
  if (found == listed.end()) return {{}, gone};
  internal::OsThread* target = &*found;
  internal::CaptureStacks({&target, 1}, answer_timeout);
  if (target->stack.capture == internal::Capture::kGone) return {{}, gone};
  return {internal::Describe(*target), {}};
}

long CurrentThreadId() { return internal::CurrentThreadId(); }

const std::vector<Frame>& FramesAt(std::uintptr_t address) { return internal::Symbolize(address); }

std::string FormatThread(const Thread& thread) {
  const std::string top = thread.top_function.empty() ? "an unknown function" : thread.top_function;
  return "thread " + std::to_string(thread.id) + " (" + thread.state + ") at " + top + ":\n" + thread.stack;
}

}  // namespace leakcheck
