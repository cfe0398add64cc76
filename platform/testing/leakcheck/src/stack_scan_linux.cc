// stack_scan_linux.cc: the code addresses on the live stack of a thread parked in
// the kernel, read through the kernel, for when its stack cannot be taken by signal.
#include "leakcheck/internal/stack_scan.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "leakcheck/internal/proc_files.h"

namespace leakcheck::internal {
namespace {

const Mapping* MappingAt(const std::vector<Mapping>& mappings, std::uintptr_t address) {
  const auto after = std::upper_bound(mappings.begin(), mappings.end(), address,
                                      [](std::uintptr_t a, const Mapping& m) { return a < m.start; });
  if (after == mappings.begin()) return nullptr;
  const Mapping& candidate = *std::prev(after);
  return address < candidate.end ? &candidate : nullptr;
}

}  // namespace

// The address space, in ascending order. Read through the calling thread: the
// process's own file is empty once its main thread has ended.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> mappings;
  std::string text;
  {
    const Descriptors::File file = Descriptors::Get().OpenAt(AT_FDCWD, "/proc/thread-self/maps");
    if (!file) return mappings;
    std::array<char, 16384> chunk;
    for (ssize_t n; (n = read(file.Fd(), chunk.data(), chunk.size())) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (const std::optional<Mapping> mapping = ParseMapsLine(line)) mappings.push_back(*mapping);
  }
  return mappings;
}

// Collects the words from the stack pointer to the top of the stack's mapping
// (where the C library also keeps the thread's start routine) that point into
// executable code. The thread is parked in the kernel, so that part of its stack
// holds still; it is read with process_vm_readv, which fails cleanly instead of
// faulting should the thread wake up and unmap it.
void ScanLiveStack(OsThread& thread, const std::vector<Mapping>& mappings) {
  constexpr std::uintptr_t kMaxBytes = 256 * 1024;
  const std::uintptr_t sp = thread.stack_pointer & ~std::uintptr_t{sizeof(std::uintptr_t) - 1};
  const Mapping* stack = MappingAt(mappings, sp);
  if (stack == nullptr || stack->executable) return;
  const std::uintptr_t bytes = std::min(stack->end - sp, kMaxBytes);
  std::vector<std::uintptr_t> words(bytes / sizeof(std::uintptr_t));
  iovec local{words.data(), words.size() * sizeof(std::uintptr_t)};
  iovec remote{reinterpret_cast<void*>(sp), local.iov_len};
  // By the caller's id, not the process's: see ReadMappings.
  if (process_vm_readv(gettid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) return;
  std::vector<std::uintptr_t>& code = thread.stack.code_words;
  std::unordered_set<std::uintptr_t> seen;
  const Mapping* last = nullptr;  // neighbouring words often point into the same mapping
  for (const std::uintptr_t word : words) {
    const Mapping* target = last && word >= last->start && word < last->end ? last : MappingAt(mappings, word);
    if (target == nullptr || !target->executable) continue;
    last = target;
    if (seen.insert(word).second) code.push_back(word);
  }
  thread.stack.scanned = true;
}

}  // namespace leakcheck::internal
