// threads_linux.cc: threads, their states and raw stacks on Linux.
//
// Threads and states come from /proc/self/task/<id>/syscall (the call in progress
// and where it entered the kernel), with the state letter of .../stat where that
// says nothing. A stack is taken by queueing the capture signal to one thread with
// rt_tgsigqueueinfo; the signal's value names a slot and a ticket. The handler
// claims the slot only while it is armed with that ticket, records return
// addresses with the unwinder C++ already links, and posts a semaphore. Slots are
// never freed, and a lister that gives up withdraws the ticket first, so a handler
// that runs late finds nothing to write into.
#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "leakcheck/internal/os_threads.h"

namespace leakcheck::internal {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Reading /proc

// Reads a small /proc file below `dir` into `buffer`. Returns the text, or nullopt
// with `error` set to the errno of the failure.
std::optional<std::string_view> ReadProcFile(int dir, const std::string& path, std::span<char> buffer,
                                             int& error) {
  const int fd = openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  return std::string_view(buffer.data(), size);
}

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
    {SYS_semtimedop, "semtimedop"},
    {SYS_mq_timedreceive, "mq_timedreceive"},
    {SYS_io_getevents, "io_getevents"},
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

// The state letter of /proc/<id>/stat in words.
std::string StateOfLetter(char letter) {
  switch (letter) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting uninterruptibly";
    case 'T': return "stopped";
    case 't': return "stopped by a tracer";
    case 'Z': return "exiting";
    case 'X': return "dead";
    case 'I': return "idle";
    default: return "in state " + std::string(1, letter);
  }
}

template <class Int>
bool ParseNumber(std::string_view text, Int& value, int base) {
  if (base == 16 && text.starts_with("0x")) text.remove_prefix(2);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t begin = text.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    text.remove_prefix(begin);
    const std::size_t end = std::min(text.find_first_of(" \n"), text.size());
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return fields;
}

// What .../syscall says: "running", "<nr> <6 args> <sp> <pc>", or "-1 <sp> <pc>"
// for a thread blocked in the kernel outside a system call.
struct SyscallRecord {
  bool running = false;
  long number = -1;
  std::uintptr_t sp = 0;
  std::uintptr_t pc = 0;
};

std::optional<SyscallRecord> ParseSyscallRecord(std::string_view text) {
  const std::vector<std::string_view> fields = Fields(text);
  if (fields.empty()) return std::nullopt;
  SyscallRecord record;
  if (fields[0] == "running") {
    record.running = true;
    return record;
  }
  if (!ParseNumber(fields[0], record.number, 10)) return std::nullopt;
  if (fields.size() >= 3) {
    ParseNumber(fields[fields.size() - 2], record.sp, 16);
    ParseNumber(fields.back(), record.pc, 16);
  }
  return record;
}

std::optional<char> StateLetter(int dir, const std::string& id) {
  std::array<char, 1024> buffer;
  int error = 0;
  const auto text = ReadProcFile(dir, id + "/stat", buffer, error);
  if (!text) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself.
  const std::size_t paren = text->rfind(')');
  if (paren == std::string_view::npos || paren + 2 >= text->size()) return std::nullopt;
  return (*text)[paren + 2];
}

// One thread's id and state; nullopt when it has ended.
std::optional<OsThread> ReadThread(int dir, long id) {
  const std::string name = std::to_string(id);
  OsThread thread;
  thread.id = id;
  std::array<char, 512> buffer;
  int error = 0;
  const auto text = ReadProcFile(dir, name + "/syscall", buffer, error);
  if (!text && error == ENOENT) return std::nullopt;
  const std::optional<SyscallRecord> record = text ? ParseSyscallRecord(*text) : std::nullopt;
  if (record && record->running) {
    thread.state = "running";
    return thread;
  }
  if (record) thread.stack_pointer = record->sp;
  if (record && record->number >= 0) {
    thread.syscall = SyscallNameOf(record->number);
    thread.syscall_pc = record->pc;
    thread.state = StateOfSyscall(thread.syscall);
    return thread;
  }
  // Blocked outside a system call (a page fault, a stop), or .../syscall is not
  // readable here: the state letter is all there is.
  const std::optional<char> letter = StateLetter(dir, name);
  if (!letter && !record) return std::nullopt;
  thread.state = letter ? StateOfLetter(*letter) : "in the kernel";
  return thread;
}

enum class SignalMask { kOpen, kBlocked, kGone, kUnknown };

// Reads one signal's bit from a hexadecimal signal-set line of a status text.
std::optional<bool> SignalBit(std::string_view status, std::string_view key, int signal) {
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view hex = status.substr(at + key.size());
  hex = hex.substr(0, hex.find('\n'));
  std::uint64_t set = 0;
  if (!ParseNumber(hex, set, 16)) return std::nullopt;
  return (set >> (signal - 1)) & 1;
}

// Whether thread `id` blocks `signal`, from the SigBlk line of its status. With
// `still_queued`, a thread counts as blocking only while a signal sent to it
// waits in its SigPnd: a thread can block every signal for a moment, inside a
// handler or (under ThreadSanitizer) while the runtime hands over a signal it
// took earlier, and one that has already taken ours will answer.
SignalMask ReadSignalMask(long id, int signal, bool still_queued = false) {
  std::array<char, 4096> buffer;
  int error = 0;
  const auto text = ReadProcFile(AT_FDCWD, "/proc/self/task/" + std::to_string(id) + "/status", buffer, error);
  if (!text) return error == ENOENT || error == ESRCH ? SignalMask::kGone : SignalMask::kUnknown;
  const std::optional<bool> blocked = SignalBit(*text, "\nSigBlk:\t", signal);
  if (!blocked) return SignalMask::kUnknown;
  if (!*blocked) return SignalMask::kOpen;
  if (!still_queued) return SignalMask::kBlocked;
  const std::optional<bool> queued = SignalBit(*text, "\nSigPnd:\t", signal);
  if (!queued) return SignalMask::kUnknown;
  return *queued ? SignalMask::kBlocked : SignalMask::kOpen;
}

// ---------------------------------------------------------------------------
// Scanning the live stack of a thread that cannot be signalled

struct Mapping {
  std::uintptr_t start;
  std::uintptr_t end;
  bool executable;
};

// The address space from /proc/self/maps, in ascending order.
std::vector<Mapping> ReadMappings() {
  std::vector<Mapping> mappings;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return mappings;
  std::string text;
  std::array<char, 16384> chunk;
  for (ssize_t n; (n = read(fd, chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // "start-end perms offset dev inode path"
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 2) continue;
    const std::size_t dash = fields[0].find('-');
    Mapping mapping{};
    if (dash == std::string_view::npos || !ParseNumber(fields[0].substr(0, dash), mapping.start, 16) ||
        !ParseNumber(fields[0].substr(dash + 1), mapping.end, 16)) {
      continue;
    }
    mapping.executable = fields[1].size() >= 3 && fields[1][2] == 'x';
    mappings.push_back(mapping);
  }
  return mappings;
}

const Mapping* MappingAt(const std::vector<Mapping>& mappings, std::uintptr_t address) {
  const auto after = std::upper_bound(mappings.begin(), mappings.end(), address,
                                      [](std::uintptr_t a, const Mapping& m) { return a < m.start; });
  if (after == mappings.begin()) return nullptr;
  const Mapping& candidate = *std::prev(after);
  return address < candidate.end ? &candidate : nullptr;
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
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(local.iov_len)) return;
  std::vector<std::uintptr_t>& code = thread.stack.code_words;
  for (const std::uintptr_t word : words) {
    const Mapping* target = MappingAt(mappings, word);
    if (target == nullptr || !target->executable) continue;
    if (std::find(code.begin(), code.end(), word) == code.end()) code.push_back(word);
  }
  thread.stack.scanned = true;
}

void ScanUnavailableStacks(std::span<OsThread* const> threads) {
  std::vector<Mapping> mappings;
  for (OsThread* thread : threads) {
    const Capture capture = thread->stack.capture;
    const bool unavailable =
        capture == Capture::kSignalBlocked || capture == Capture::kNoAnswer || capture == Capture::kNoSignal;
    if (!unavailable || thread->stack_pointer == 0) continue;
    if (mappings.empty()) mappings = ReadMappings();
    ScanLiveStack(*thread, mappings);
  }
}

// ---------------------------------------------------------------------------
// Taking stacks

constexpr int kMaxFrames = 128;
constexpr std::size_t kSlotCount = 256;
constexpr int kSlotBits = 8;  // kSlotCount == 1 << kSlotBits
static_assert(kSlotCount == std::size_t{1} << kSlotBits);

// A slot's state word: the ticket of the request above two bits of phase.
enum Phase : std::uint64_t { kIdle = 0, kArmed = 1, kWriting = 2, kDone = 3 };

constexpr std::uint64_t Pack(std::uint64_t ticket, Phase phase) { return ticket << 2 | phase; }

// Where one thread's handler records its stack. Only the handler that holds the
// slot's current ticket writes the fields; the lister reads them after kDone.
// All zero until first used, so that the table sits in .bss rather than in the
// program file: RecordStack sets the fields before any reader looks at them.
struct Slot {
  std::atomic<std::uint64_t> state{kIdle};
  int depth = 0;
  int interrupted = 0;
  bool truncated = false;
  std::uintptr_t pcs[kMaxFrames] = {};
  bool retired = false;  // a handler never finished here; not handed out again
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler needs lock-free atomics");

// Static storage: alive for the whole process, so late handlers never write into
// freed memory.
Slot g_slots[kSlotCount];
sem_t g_answered;             // posted by each handler that recorded a stack
std::uint64_t g_next_ticket = 1;  // guarded by CaptureMutex
std::mutex& CaptureMutex() {
  static std::mutex mutex;
  return mutex;
}

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* arg) {
  Slot& slot = *static_cast<Slot*>(arg);
  int before_instruction = 0;
  const std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (slot.depth == kMaxFrames) {
    slot.truncated = true;
    return _URC_END_OF_STACK;
  }
  // Only the frame a signal interrupted has its exact instruction address.
  if (before_instruction && slot.interrupted < 0) slot.interrupted = slot.depth;
  slot.pcs[slot.depth++] = pc;
  return _URC_NO_REASON;
}

// Async-signal-safe once the unwinder has run once (see InstallHandler): it reads
// unwind tables without locks or allocation.
void RecordStack(Slot& slot) {
  slot.depth = 0;
  slot.interrupted = -1;
  slot.truncated = false;
  _Unwind_Backtrace(RecordFrame, &slot);
}

void Answer(std::uintptr_t request) {
  const std::size_t index = request & (kSlotCount - 1);
  const std::uint64_t ticket = request >> kSlotBits;
  Slot& slot = g_slots[index];
  std::uint64_t armed = Pack(ticket, kArmed);
  if (!slot.state.compare_exchange_strong(armed, Pack(ticket, kWriting), std::memory_order_acquire)) {
    return;  // the lister gave up on this ticket
  }
  RecordStack(slot);
  slot.state.store(Pack(ticket, kDone), std::memory_order_release);
  sem_post(&g_answered);
}

void OnCaptureSignal(int, siginfo_t* info, void*) {
  const int saved_errno = errno;
  if (info->si_code == SI_QUEUE) Answer(reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr));
  errno = saved_errno;
}

int InstallHandler() {
  if (sem_init(&g_answered, 0, 0) != 0) return 0;
  // The first unwind resolves symbols and may allocate: never inside a handler.
  static Slot warm_up;
  RecordStack(warm_up);
  for (int signal = SIGRTMAX; signal >= SIGRTMIN; --signal) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) continue;  // someone's
    struct sigaction ours {};
    ours.sa_sigaction = OnCaptureSignal;
    // SA_NODEFER: while a handler returns, its signal stays unmasked, so a thread
    // on its way out of one capture never looks as if it blocked the next one.
    // Handlers nest safely: each writes only the slot its own request names.
    ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
    sigemptyset(&ours.sa_mask);
    if (sigaction(signal, &ours, nullptr) == 0) return signal;
  }
  return 0;
}

bool HandlerIsOurs(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
         current.sa_sigaction == OnCaptureSignal;
}

void CopyStack(const Slot& slot, RawStack& stack) {
  stack.capture = Capture::kTaken;
  stack.pcs.assign(slot.pcs, slot.pcs + slot.depth);
  stack.interrupted = slot.interrupted;
  stack.truncated = slot.truncated;
}

// One outstanding capture.
struct Request {
  OsThread* thread;
  Slot* slot;
  std::uint64_t ticket;
};

// Sends the capture signal to one thread; 0 or the errno of the failure.
int Send(int signal, long id, std::uintptr_t request) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = signal;
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = reinterpret_cast<void*>(request);
  return syscall(SYS_rt_tgsigqueueinfo, getpid(), id, signal, &info) == 0 ? 0 : errno;
}

bool Answered(const Request& request) {
  return request.slot->state.load(std::memory_order_acquire) == Pack(request.ticket, kDone);
}

// Takes back an unanswered request. False when its handler got there first: it has
// answered or is about to, and then the answer is waited for.
bool Withdraw(const Request& request) {
  std::uint64_t armed = Pack(request.ticket, kArmed);
  return request.slot->state.compare_exchange_strong(armed, Pack(request.ticket, kIdle),
                                                     std::memory_order_acq_rel);
}

// Removes the answered requests from `pending`, copying their stacks.
void CollectAnswers(std::vector<Request>& pending) {
  std::erase_if(pending, [](const Request& request) {
    if (!Answered(request)) return false;
    CopyStack(*request.slot, request.thread->stack);
    return true;
  });
}

void AwaitPost(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return;
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + until.tv_nsec;
  until.tv_sec += static_cast<time_t>(nanos / 1'000'000'000);
  until.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  sem_timedwait(&g_answered, &until);  // woken by any answer, a stale one too; the caller looks again
}

// Waits until every request is answered or `deadline` has passed. A short spin
// first: a parked thread usually answers within microseconds, and sleeping on the
// semaphore would add a wake-up of our own.
void WaitForAnswers(std::vector<Request>& pending, Clock::time_point deadline) {
  constexpr auto kSpin = std::chrono::microseconds(50);
  const auto spin_until = Clock::now() + kSpin;
  for (;;) {
    CollectAnswers(pending);
    if (pending.empty()) return;
    const auto now = Clock::now();
    if (now >= deadline) return;
    if (now < spin_until) {
      std::this_thread::yield();
    } else {
      AwaitPost(deadline);
    }
  }
}

// Settles a request that will get no answer of use: withdrawn, or, when its
// handler is running after all, waited for. A handler that does not finish within
// a second leaves its slot retired.
void Settle(const Request& request, Capture outcome) {
  RawStack& stack = request.thread->stack;
  if (Withdraw(request)) {
    stack.capture = outcome;
    return;
  }
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  while (!Answered(request) && Clock::now() < give_up) std::this_thread::yield();
  if (Answered(request)) {
    CopyStack(*request.slot, stack);
  } else {
    request.slot->retired = true;
    stack.capture = Capture::kNoAnswer;
  }
}

// After a first look, the silent threads that block the signal (it is still queued
// on them) or have ended are settled at once instead of being waited for.
void SettleBlockedAndGone(std::vector<Request>& pending, int signal) {
  std::erase_if(pending, [&](const Request& request) {
    switch (ReadSignalMask(request.thread->id, signal, /*still_queued=*/true)) {
      case SignalMask::kBlocked: Settle(request, Capture::kSignalBlocked); return true;
      case SignalMask::kGone: Settle(request, Capture::kGone); return true;
      default: return false;
    }
  });
}

void CaptureOwnStack(RawStack& stack) {
  static thread_local Slot own;  // keeps 1 KiB of addresses off the caller's stack
  RecordStack(own);
  CopyStack(own, stack);
  stack.interrupted = -1;  // no signal frame: the capture functions themselves lead
}

// Arms a free slot for each thread (up to the number of slots) and signals it.
// Returns the requests sent; threads that could not be signalled are settled.
std::vector<Request> SendRequests(std::span<OsThread* const> threads, int signal, std::size_t& next) {
  std::vector<Request> sent;
  std::size_t slot_index = 0;
  for (; next < threads.size(); ++next) {
    OsThread& thread = *threads[next];
    while (slot_index < kSlotCount && g_slots[slot_index].retired) ++slot_index;
    if (slot_index == kSlotCount) break;
    Slot& slot = g_slots[slot_index];
    const std::uint64_t ticket = g_next_ticket++;
    slot.state.store(Pack(ticket, kArmed), std::memory_order_release);
    const std::uintptr_t request = static_cast<std::uintptr_t>(ticket) << kSlotBits | slot_index;
    const int error = Send(signal, thread.id, request);
    if (error != 0) {
      Settle({&thread, &slot, ticket}, error == ESRCH ? Capture::kGone : Capture::kNoSignal);
      continue;
    }
    sent.push_back({&thread, &slot, ticket});
    ++slot_index;
  }
  return sent;
}

void CaptureBatch(std::span<OsThread* const> threads, std::size_t& next, int signal,
                  std::chrono::microseconds patience) {
  constexpr auto kFirstLook = std::chrono::microseconds(500);
  while (sem_trywait(&g_answered) == 0) {
  }  // posts of answers that came after their lister stopped waiting
  const auto start = Clock::now();
  std::vector<Request> pending = SendRequests(threads, signal, next);
  WaitForAnswers(pending, start + std::min<std::chrono::microseconds>(patience, kFirstLook));
  if (!pending.empty()) SettleBlockedAndGone(pending, signal);
  WaitForAnswers(pending, start + patience);
  for (const Request& request : pending) Settle(request, Capture::kNoAnswer);
}

}  // namespace

long CurrentThreadId() { return static_cast<long>(gettid()); }

int CaptureSignal() {
  static const int signal = InstallHandler();
  return signal;
}

base::Result<std::vector<OsThread>> ListOsThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return {{}, base::Error::New(std::string("cannot list threads: /proc/self/task: ") + std::strerror(errno))};
  const long self = CurrentThreadId();
  std::vector<OsThread> threads;
  while (const dirent* entry = readdir(dir)) {
    long id = 0;
    if (!ParseNumber(std::string_view(entry->d_name), id, 10)) continue;  // "." and ".."
    if (id == self) {
      // Its record would only show it reading this very listing.
      OsThread& caller = threads.emplace_back();
      caller.id = id;
      caller.state = "running";
    } else if (std::optional<OsThread> thread = ReadThread(dirfd(dir), id)) {
      threads.push_back(std::move(*thread));
    }
  }
  closedir(dir);
  std::sort(threads.begin(), threads.end(), [](const OsThread& a, const OsThread& b) { return a.id < b.id; });
  return {std::move(threads), {}};
}

void CaptureStacks(std::span<OsThread* const> threads, std::chrono::microseconds patience,
                   bool check_mask_first) {
  if (threads.empty()) return;
  const long self = CurrentThreadId();
  const int signal = CaptureSignal();
  std::vector<OsThread*> others;
  for (OsThread* thread : threads) {
    if (thread->id == self) {
      CaptureOwnStack(thread->stack);
      continue;
    }
    const SignalMask mask =
        check_mask_first && signal != 0 ? ReadSignalMask(thread->id, signal) : SignalMask::kUnknown;
    if (mask == SignalMask::kBlocked) {
      thread->stack.capture = Capture::kSignalBlocked;
    } else if (mask == SignalMask::kGone) {
      thread->stack.capture = Capture::kGone;
    } else {
      others.push_back(thread);
    }
  }
  std::lock_guard lock(CaptureMutex());
  const bool usable = signal != 0 && HandlerIsOurs(signal);
  std::size_t next = 0;
  while (usable && next < others.size()) {
    const std::size_t before = next;
    CaptureBatch(others, next, signal, patience);
    if (next == before) break;  // every slot retired
  }
  for (; next < others.size(); ++next) others[next]->stack.capture = Capture::kNoSignal;
  ScanUnavailableStacks(threads);
}

}  // namespace leakcheck::internal
