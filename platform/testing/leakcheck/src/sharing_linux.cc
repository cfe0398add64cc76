#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_map>

#include "leakcheck/internal/proc_files.h"
#include "leakcheck/internal/proc_text.h"
#include "leakcheck/internal/sharing.h"

namespace leakcheck::internal {
namespace {

// Whether the process has a child of any kind, ended or not: waitid leaves it as it is.
bool HasChildren() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 || errno != ECHILD;
}

struct ProcessStat {
  long parent = 0;
  char letter = '?';
  std::uint64_t start_time = 0;
};

// The parent, state letter and start time in a process's stat file, read after
// the last ")".
std::optional<ProcessStat> ParseProcessStat(std::string_view text) {
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Fields(text.substr(paren + 1));
  ProcessStat stat;
  if (fields.size() < 20 || fields[0].size() != 1 || !ParseNumber(fields[1], stat.parent, 10) ||
      !ParseNumber(fields[19], stat.start_time, 10)) {
    return std::nullopt;
  }
  stat.letter = fields[0][0];
  return stat;
}

}  // namespace

base::Result<std::vector<SharingProcess>> ProcessesSharingMemory() {
  std::vector<SharingProcess> sharing;
  if (!HasChildren()) return {sharing, {}};
  const Descriptors::File proc = Descriptors::Get().OpenAt(AT_FDCWD, "/proc");
  if (!proc) return {{}, base::Error::New("cannot list processes: /proc: " + ErrnoText(errno))};
  // Every process by its parent: one pass over /proc, then a walk down from this one.
  std::unordered_multimap<long, std::pair<long, ProcessStat>> by_parent;
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t size = getdents64(proc.Fd(), entries, sizeof entries);
    if (size < 0) return {{}, base::Error::New("cannot list processes: /proc: " + ErrnoText(errno))};
    if (size == 0) break;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      long id = 0;
      if (!ParseNumber(std::string_view(entry->d_name), id, 10)) continue;
      std::array<char, 1024> buffer;
      int error = 0;
      const auto text = ReadProcFile(proc.Fd(), std::to_string(id) + "/stat", buffer, error);
      if (!text) continue;  // ended, or not ours to read: a child of ours is checked below
      if (const std::optional<ProcessStat> stat = ParseProcessStat(*text))
        by_parent.emplace(stat->parent, std::pair{id, *stat});
    }
  }
  std::vector<long> parents{static_cast<long>(getpid())};
  while (!parents.empty()) {
    const long parent = parents.back();
    parents.pop_back();
    const auto [first, last] = by_parent.equal_range(parent);
    for (auto child = first; child != last; ++child) {
      const auto& [id, stat] = child->second;
      if (stat.letter == 'Z' || stat.letter == 'X') continue;
      const long same = syscall(SYS_kcmp, static_cast<long>(getpid()), id, KCMP_VM, 0L, 0L);
      if (same < 0 && MeansGone(errno)) continue;
      if (same < 0) {
        return {{},
                base::Error::New("cannot tell whether child process " + std::to_string(id) +
                                 " shares this process's memory: " + ErrnoText(errno))};
      }
      if (same != 0) continue;  // a process with memory of its own, as after fork
      sharing.push_back({id, stat.start_time, stat.letter});
      parents.push_back(id);
    }
  }
  std::sort(sharing.begin(), sharing.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return {std::move(sharing), {}};
}

}  // namespace leakcheck::internal
