// leakcheck/internal/proc_text.h: what the text of Linux's per-thread /proc files
// says, parsed.
//
//   ParseSyscallRecord("running\n");                  // {.running = true}
//   ParseSyscallRecord("202 0x1 0x2 0x3 0x4 0x5 0x6 0x7ffc10 0x7f2a3c\n");
//                                                     // futex, with stack pointer and pc
//   ParseStat("12 (a (b) c) S 1 12 12 0 -1 4194560 ...");  // 'S', not exiting
//   ParseThreadCount(stat_of_the_process);            // its 20th field: the number of threads
//   ParseStartTime(stat);                             // its 22nd field: when the thread started
//   SignalBit(status, "\nSigBlk:\t", SIGRTMIN);       // whether the thread blocks it
//   ParseMapsLine("7f00-7f10 r-xp 0 08:01 123 /lib/x.so");  // executable [0x7f00, 0x7f10)
//   SyscallNameOf(SYS_futex);                         // "futex"
//
// Pure functions of the text, for the files that read it (threads_linux.cc and
// others). Each parser gives nothing for text it does not recognise, never a guess.
//
// Internal to the leak check.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace leakcheck::internal {

// The whole of `text` as a number in `base`; for base 16 a leading "0x" is allowed.
template <class Int>
bool ParseNumber(std::string_view text, Int& value, int base) {
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The words of `text`, split at blanks and newlines.
std::vector<std::string_view> Fields(std::string_view text);

// What .../syscall says: "running", "<nr> <6 args> <sp> <pc>", or "-1 <sp> <pc>"
// for a thread blocked in the kernel outside a system call.
struct SyscallRecord {
  bool running = false;
  long number = -1;
  std::uintptr_t sp = 0;
  std::uintptr_t pc = 0;
};

std::optional<SyscallRecord> ParseSyscallRecord(std::string_view text);

struct StatRecord {
  char letter = '?';
  bool exiting = false;
};

// The state letter and the exiting flag of .../stat, read after the last ")": the
// name in parentheses may hold blanks and parentheses itself.
std::optional<StatRecord> ParseStat(std::string_view text);

// The number of threads in a process's stat file (its 20th field).
std::optional<long> ParseThreadCount(std::string_view text);

// When a thread started, in clock ticks since boot (the 22nd field of its stat
// file): with its id, it tells the thread from a later one that got the same id.
std::optional<std::uint64_t> ParseStartTime(std::string_view text);

// One signal's bit in the hexadecimal signal-set line that starts with `key` in a
// status text.
std::optional<bool> SignalBit(std::string_view status, std::string_view key, int signal);

// One line of /proc/.../maps: "start-end perms offset dev inode path".
struct Mapping {
  std::uintptr_t start;
  std::uintptr_t end;
  bool executable;
};

std::optional<Mapping> ParseMapsLine(std::string_view line);

// The name of system call `number` for the calls a parked thread is usually found
// in; "syscall <number>" for others.
std::string SyscallNameOf(long number);

// A thread's state in words: inside the system call `name`, or in the state
// `letter` of .../stat.
std::string StateOfSyscall(const std::string& name);
std::string StateOfLetter(char letter);

}  // namespace leakcheck::internal
