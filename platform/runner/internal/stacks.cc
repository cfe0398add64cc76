#include "runner/internal/stacks.h"

#include <execinfo.h>

#include <cstdlib>

namespace runner::internal {

std::string CurrentStack() {
  void* frames[128];
  const int depth = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, depth);
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += "    ";
    text += symbols != nullptr ? symbols[i] : "?";
    text += '\n';
  }
  std::free(symbols);
  return text;
}

std::string AllStacks() { return "    (stacks of the other threads are not available)\n"; }

}  // namespace runner::internal
