/*
 * Turns text already read from /proc into records and numbers, and system call numbers and state
 * letters into words for a report. Most of the parsers cut their text into words with Fields and
 * convert them with ParseNumber, which accepts a word only if all of it is a number. The three
 * stat parsers first skip past the last ")" and count fields from there, so their indexes are
 * three below the field numbers counted from one. Nothing here opens a file or keeps state between
 * calls; a missing or malformed required field gives nullopt.
 */
#include "leakcheck/internal/proc_text.h"

#include <sys/syscall.h>

#include <algorithm>

namespace leakcheck::internal {
namespace {

struct SyscallName {
  long number;
  const char* name;
};

// The calls a parked thread is usually found in. Others are shown by number.
constexpr SyscallName kSyscallNames[] = {
    {SYS_read, "read"},
    {SYS_write, "write"},
    {SYS_readv, "readv"},
    {SYS_writev, "writev"},
    {SYS_pread64, "pread64"},
    {SYS_pwrite64, "pwrite64"},
    {SYS_openat, "openat"},
    {SYS_close, "close"},
    {SYS_ppoll, "ppoll"},
    {SYS_pselect6, "pselect6"},
    {SYS_epoll_pwait, "epoll_pwait"},
    {SYS_nanosleep, "nanosleep"},
    {SYS_clock_nanosleep, "clock_nanosleep"},
    {SYS_futex, "futex"},
    {SYS_accept, "accept"},
    {SYS_accept4, "accept4"},
    {SYS_connect, "connect"},
    {SYS_recvfrom, "recvfrom"},
    {SYS_recvmsg, "recvmsg"},
    {SYS_recvmmsg, "recvmmsg"},
    {SYS_sendto, "sendto"},
    {SYS_sendmsg, "sendmsg"},
    {SYS_wait4, "wait4"},
    {SYS_waitid, "waitid"},
    {SYS_rt_sigtimedwait, "rt_sigtimedwait"},
    {SYS_rt_sigsuspend, "rt_sigsuspend"},
    {SYS_sched_yield, "sched_yield"},
    {SYS_flock, "flock"},
    {SYS_fcntl, "fcntl"},
    {SYS_ioctl, "ioctl"},
    {SYS_msgrcv, "msgrcv"},
    {SYS_msgsnd, "msgsnd"},
    {SYS_semop, "semop"},
    {SYS_semtimedop, "semtimedop"},
    {SYS_mq_timedreceive, "mq_timedreceive"},
    {SYS_io_getevents, "io_getevents"},
    {SYS_io_pgetevents, "io_pgetevents"},
    {SYS_io_uring_enter, "io_uring_enter"},
    {SYS_fsync, "fsync"},
    {SYS_fdatasync, "fdatasync"},
    {SYS_restart_syscall, "restart_syscall"},
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_select
    {SYS_select, "select"},
#endif
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_epoll_pwait2
    {SYS_epoll_pwait2, "epoll_pwait2"},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause"},
#endif
#ifdef SYS_open
    {SYS_open, "open"},
#endif
#ifdef SYS_futex_waitv
    {SYS_futex_waitv, "futex_waitv"},
#endif
};

// The kernel's flag for a task inside exit (include/linux/sched.h); stable since
// the first kernels with /proc.
constexpr unsigned long kTaskExiting = 0x4;

}  // namespace

// The views point into the caller's buffer, so they are good only while that text stays in place.
// Runs of separators yield no empty words, and a tab does not separate.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    text.remove_prefix(begin);
    // The last word may have no separator after it: find_first_of then gives npos, which min cuts
    // down to the rest of the text.
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return fields;
}

std::optional<SyscallRecord> ParseSyscallRecord(std::string_view text) {
  const std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) return std::nullopt;
  SyscallRecord record;
  if (fields[0] == "running") {
    record.running = true;
    return record;
  }
  if (!ParseNumber(fields[0], record.number, 10)) return std::nullopt;
  // Counted from the end, so that both long forms work: in "-1 <sp> <pc>" they are words 1 and 2,
  // in the nine-word form words 7 and 8. A word that does not parse leaves its 0, and the record
  // is still returned.
  if (fields.size() >= 3) {
    ParseNumber(fields[fields.size() - 2], record.sp, 16);
    ParseNumber(fields.back(), record.pc, 16);
  }
  return record;
}

std::optional<StatRecord> ParseStat(std::string_view text) {
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Fields(text.substr(paren + 1));
  // state ppid pgrp session tty_nr tpgid flags ...
  unsigned long flags = 0;
  if (fields.size() < 7 || fields[0].size() != 1 || !ParseNumber(fields[6], flags, 10)) return std::nullopt;
  // With flags 4194560 (0x400100) bit 0x4 is clear, so the thread is not exiting; 4194564 would
  // say that it is.
  return StatRecord{fields[0][0], (flags & kTaskExiting) != 0};
}

std::optional<long> ParseThreadCount(std::string_view text) {
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice num_threads ...; walked in place, as the leak
  // check reads it at every listing.
  std::string_view rest = text.substr(paren + 1);
  for (int field = 0;; ++field) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    // Field 20 of the whole line: pid and name come before the ")", and the state, field 3, has
    // index 0 here, hence 20 - 3 = 17.
    if (field == 17) {
      long count = 0;
      if (!ParseNumber(rest.substr(0, end), count, 10)) return std::nullopt;
      return count;
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> ParseStartTime(std::string_view text) {
  const std::size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> fields = Fields(text.substr(paren + 1));
  // ... num_threads itrealvalue starttime
  std::uint64_t ticks = 0;
  // Field 22 has index 22 - 3 = 19, so at least 20 words must follow the name.
  if (fields.size() < 20 || !ParseNumber(fields[19], ticks, 10)) return std::nullopt;
  return ticks;
}

// `signal` must lie between 1 and 64, or the shift below is undefined. A `key` that begins with a
// newline matches only at the start of a line, not inside another one.
std::optional<bool> SignalBit(std::string_view status, std::string_view key, int signal) {
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view hex = status.substr(at + key.size());
  hex = hex.substr(0, hex.find('\n'));
  std::uint64_t set = 0;
  if (!ParseNumber(hex, set, 16)) return std::nullopt;
  // Signal 1 is the lowest bit: for signal 10 the set 0x200 shifted right by 9 leaves 1.
  return (set >> (signal - 1)) & 1;
}

std::optional<Mapping> ParseMapsLine(std::string_view line) {
  const std::vector<std::string_view> fields = Fields(line);
  if (fields.size() < 2) return std::nullopt;
  const std::size_t dash = fields[0].find('-');
  Mapping mapping{};
  if (dash == std::string_view::npos || !ParseNumber(fields[0].substr(0, dash), mapping.start, 16) ||
      !ParseNumber(fields[0].substr(dash + 1), mapping.end, 16)) {
    return std::nullopt;
  }
  // The permissions read like "r-xp", with the execute flag third.
  mapping.executable = fields[1].size() >= 3 && fields[1][2] == 'x';
  return mapping;
}

// WaitsInKernel in rules.cc takes a text that begins with "syscall " for no known wait, so the
// form of this fallback matters beyond display, as does adding a call to the table.
std::string SyscallNameOf(long number) {
  for (const SyscallName& entry : kSyscallNames) {
    if (entry.number == number) return entry.name;
  }
  return "syscall " + std::to_string(number);
}

std::string StateOfSyscall(const std::string& name) {
  if (name == "futex" || name == "futex_waitv") return "waiting on a futex";
  return "in system call " + name;
}

std::string StateOfLetter(char letter) {
  switch (letter) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "waiting uninterruptibly";
    case 'T':
      return "stopped";
    case 't':
      return "stopped by a tracer";
    case 'I':
      return "idle";
    // Other letters are shown as they are: 'Z' gives "in state Z".
    default:
      return "in state " + std::string(1, letter);
  }
}

}  // namespace leakcheck::internal
