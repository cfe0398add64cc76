// capture_linux.cc: the raw stacks of the process's threads on Linux, taken by signal.
//
// A stack is taken by queueing the capture signal to one thread with
// rt_tgsigqueueinfo; the signal's value names a slot and a ticket. The handler
// claims the slot only while it is armed with that ticket, records return
// addresses with the unwinder C++ already links, and posts a semaphore. Slots are
// never freed, and a lister that gives up withdraws the ticket first, so a handler
// that runs late finds nothing to write into.
//
// A thread that cannot be asked but sits in the kernel has its live stack scanned
// instead (stack_scan.h). CaptureMemory keeps what one check learnt between its
// listings.
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/proc_files.h"
#include "leakcheck/internal/proc_text.h"
#include "leakcheck/internal/stack_scan.h"

namespace leakcheck::internal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

enum class SignalMask { kOpen, kBlocked, kGone, kUnknown };

// Whether thread `id` blocks `signal`, from the SigBlk line of its status. With
// `still_queued`, a thread counts as blocking only while a signal sent to it
// waits in its SigPnd: a thread can block every signal for a moment, inside a
// handler or (under ThreadSanitizer) while the runtime hands over a signal it
// took earlier, and one that has already taken ours will answer.
SignalMask ReadSignalMask(long id, int signal, bool still_queued = false) {
  std::array<char, 4096> buffer;
  int error = 0;
  const auto text = ReadProcFile(Descriptors::Get().TaskDirectoryFd(), std::to_string(id) + "/status", buffer, error);
  if (!text) return MeansGone(error) ? SignalMask::kGone : SignalMask::kUnknown;
  const std::optional<bool> blocked = SignalBit(*text, "\nSigBlk:\t", signal);
  if (!blocked) return SignalMask::kUnknown;
  if (!*blocked) return SignalMask::kOpen;
  if (!still_queued) return SignalMask::kBlocked;
  const std::optional<bool> queued = SignalBit(*text, "\nSigPnd:\t", signal);
  if (!queued) return SignalMask::kUnknown;
  return *queued ? SignalMask::kBlocked : SignalMask::kOpen;
}

bool Unavailable(Capture capture) {
  return capture == Capture::kSignalBlocked || capture == Capture::kNoAnswer || capture == Capture::kNoSignal;
}

// Where a parked thread sits: a scan, or an answer, taken while it sat there still
// describes it while it sits there.
struct ParkedAt {
  std::string syscall;
  std::uintptr_t sp = 0;
  std::uintptr_t pc = 0;

  explicit ParkedAt(const OsThread& thread)
      : syscall(thread.syscall), sp(thread.stack_pointer), pc(thread.syscall_pc) {}
  bool Parked() const { return !syscall.empty() && sp != 0; }
  friend bool operator==(const ParkedAt&, const ParkedAt&) = default;
};

// ---------------------------------------------------------------------------
// Taking stacks

constexpr int kMaxFrames = 128;
constexpr std::size_t kSlotsPerBlock = 256;
constexpr std::size_t kMaxBlocks = 64;
constexpr int kIndexBits = 14;
static_assert(kSlotsPerBlock * kMaxBlocks == std::size_t{1} << kIndexBits);

// A slot's state word: the ticket of the request above two bits of phase.
enum Phase : std::uint64_t { kIdle = 0, kArmed = 1, kWriting = 2, kDone = 3 };

constexpr std::uint64_t Pack(std::uint64_t ticket, Phase phase) { return ticket << 2 | phase; }

// Where one thread's handler records its stack. Only the handler that holds the
// slot's current ticket writes the fields; the lister reads them after kDone.
// All zero to begin with (kIdle is 0), so that the first block lives in .bss.
struct Slot {
  std::atomic<std::uint64_t> state;
  int depth;
  int interrupted;
  bool truncated;
  std::uintptr_t pcs[kMaxFrames];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the handler needs lock-free atomics");

struct SlotBlock {
  Slot slots[kSlotsPerBlock];
};

// Slots live for the whole process, so late handlers never write into freed
// memory: the first block is static, further ones are allocated as listings need
// them and never freed. Constant-initialised, so that it stays untouched .bss until
// a listing uses it: a constructor storing each slot's zero state would fault in
// every one of its 66 pages at start-up.
constinit SlotBlock g_first_block{};
std::atomic<SlotBlock*> g_blocks[kMaxBlocks] = {&g_first_block};
sem_t g_answered;  // posted by each handler that recorded a stack

// The handler's way from a request to its slot; nullptr for a bad index.
Slot* SlotAt(std::size_t index) {
  if (index >= kSlotsPerBlock * kMaxBlocks) return nullptr;
  SlotBlock* block = g_blocks[index / kSlotsPerBlock].load(std::memory_order_acquire);
  return block ? &block->slots[index % kSlotsPerBlock] : nullptr;
}

// The lister's bookkeeping, guarded by CaptureMutex.
struct SlotTable {
  std::uint64_t next_ticket = 1;
  std::size_t blocks = 1;
  std::size_t handed_out = 0;       // slots [0, handed_out) have been in use at some time
  std::vector<std::uint32_t> free;  // of those, the ones free again
};

std::mutex& CaptureMutex() {
  static std::mutex& mutex = *new std::mutex;
  return mutex;
}

SlotTable& Slots() {
  static SlotTable& table = *new SlotTable;
  return table;
}

// A free slot's index, growing the table when every slot is taken; nullopt when
// no more can be had. Slots whose handler never finished are never freed.
std::optional<std::uint32_t> TakeSlot() {
  SlotTable& table = Slots();
  if (!table.free.empty()) {
    const std::uint32_t index = table.free.back();
    table.free.pop_back();
    return index;
  }
  if (table.handed_out == table.blocks * kSlotsPerBlock) {
    if (table.blocks == kMaxBlocks) return std::nullopt;
    auto* block = new (std::nothrow) SlotBlock{};
    if (block == nullptr) return std::nullopt;
    g_blocks[table.blocks++].store(block, std::memory_order_release);
  }
  return static_cast<std::uint32_t>(table.handed_out++);
}

void FreeSlot(std::uint32_t index) { Slots().free.push_back(index); }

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
  Slot* slot = SlotAt(request & ((std::uintptr_t{1} << kIndexBits) - 1));
  const std::uint64_t ticket = request >> kIndexBits;
  if (slot == nullptr) return;
  std::uint64_t armed = Pack(ticket, kArmed);
  if (!slot->state.compare_exchange_strong(armed, Pack(ticket, kWriting), std::memory_order_acquire)) {
    return;  // the lister gave up on this ticket
  }
  RecordStack(*slot);
  slot->state.store(Pack(ticket, kDone), std::memory_order_release);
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

// One request for a stack.
struct Request {
  OsThread* thread;
  std::uint32_t index;
  std::uint64_t ticket;
  Clock::time_point sent;

  Slot& slot() const { return *SlotAt(index); }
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
  return request.slot().state.load(std::memory_order_acquire) == Pack(request.ticket, kDone);
}

// Takes back an unanswered request. False when its handler got there first: it has
// answered or is about to.
bool Withdraw(const Request& request) {
  std::uint64_t armed = Pack(request.ticket, kArmed);
  return request.slot().state.compare_exchange_strong(armed, Pack(request.ticket, kIdle), std::memory_order_acq_rel);
}

// Ends a request that will not be waited for any longer: withdrawn, or, when its
// handler is running after all, given a moment to finish, its stack going into
// `into`. A handler that does not finish in that moment leaves its slot retired.
// Returns whether a stack was taken.
bool Release(const Request& request, RawStack* into) {
  constexpr auto kHandlerFinish = microseconds(200);
  if (Withdraw(request)) {
    FreeSlot(request.index);
    return false;
  }
  const auto give_up = Clock::now() + kHandlerFinish;
  while (!Answered(request) && Clock::now() < give_up) std::this_thread::yield();
  if (!Answered(request)) return false;
  if (into != nullptr) CopyStack(request.slot(), *into);
  FreeSlot(request.index);
  return true;
}

// Removes the answered requests from `pending`, copying their stacks.
void CollectAnswers(std::vector<Request>& pending) {
  std::erase_if(pending, [](const Request& request) {
    if (!Answered(request)) return false;
    CopyStack(request.slot(), request.thread->stack);
    FreeSlot(request.index);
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
// semaphore would add a wake-up of our own. With `until_quiet`, the deadline moves
// on while answers keep coming, so that many threads on a busy machine all get to
// answer, but never past `until_quiet`: only threads that make no progress are
// given up on.
void WaitForAnswers(std::vector<Request>& pending, Clock::time_point deadline,
                    std::optional<Clock::time_point> until_quiet = std::nullopt) {
  constexpr auto kSpin = microseconds(50);
  constexpr auto kStillAnswering = microseconds(10'000);
  const auto spin_until = Clock::now() + kSpin;
  for (;;) {
    const std::size_t before = pending.size();
    CollectAnswers(pending);
    if (pending.empty()) return;
    const auto now = Clock::now();
    if (until_quiet && pending.size() < before)
      deadline = std::max(deadline, std::min(now + kStillAnswering, *until_quiet));
    if (now >= deadline) return;
    if (now < spin_until) {
      std::this_thread::yield();
    } else {
      AwaitPost(deadline);
    }
  }
}

microseconds Since(Clock::time_point then) { return std::chrono::duration_cast<microseconds>(Clock::now() - then); }

void NoAnswer(const Request& request) {
  request.thread->stack.capture = Capture::kNoAnswer;
  request.thread->stack.waited = Since(request.sent);
}

void CaptureOwnStack(RawStack& stack) {
  static thread_local Slot own;  // keeps 1 KiB of addresses off the caller's stack
  RecordStack(own);
  CopyStack(own, stack);
  stack.interrupted = -1;  // no signal frame: the capture functions themselves lead
}

// Arms a free slot for `thread` and signals it; a thread that cannot be signalled
// is settled at once.
void SendRequest(OsThread& thread, int signal, std::vector<Request>& sent) {
  const std::optional<std::uint32_t> index = TakeSlot();
  if (!index) {
    thread.stack.capture = Capture::kNoSignal;
    return;
  }
  const Request request{&thread, *index, Slots().next_ticket++, Clock::now()};
  request.slot().state.store(Pack(request.ticket, kArmed), std::memory_order_release);
  const int error = Send(signal, thread.id, static_cast<std::uintptr_t>(request.ticket) << kIndexBits | *index);
  if (error != 0) {
    Release(request, nullptr);
    thread.stack.capture = error == ESRCH ? Capture::kGone : Capture::kNoSignal;
    return;
  }
  sent.push_back(request);
}

}  // namespace

// ---------------------------------------------------------------------------
// What a check remembers between listings

struct CaptureMemory::State {
  struct Outstanding {
    std::uint32_t index;
    std::uint64_t ticket;
    Clock::time_point sent;
    ParkedAt at;  // where the thread was parked when it was asked
  };
  struct Scan {
    ParkedAt at;
    std::vector<std::uintptr_t> code_words;
  };
  struct Entry {
    std::optional<Outstanding> outstanding;
    bool blocked = false;  // it blocked the signal when last asked
    std::optional<Scan> scan;
    std::uint64_t listing = 0;  // the last listing that asked about it
  };

  std::unordered_map<long, Entry> threads;
  std::uint64_t listing = 0;

  // Withdraws the outstanding request of `entry`, if any; the caller holds
  // CaptureMutex.
  static void Forget(Entry& entry) {
    if (!entry.outstanding) return;
    Release({nullptr, entry.outstanding->index, entry.outstanding->ticket, entry.outstanding->sent}, nullptr);
    entry.outstanding.reset();
  }
};

CaptureMemory::State& StateOf(CaptureMemory& memory) { return *memory.state_; }

CaptureMemory::CaptureMemory() : state_(std::make_unique<State>()) {}

CaptureMemory::~CaptureMemory() {
  std::lock_guard lock(CaptureMutex());
  for (auto& [id, entry] : state_->threads) State::Forget(entry);
}

namespace {

using Entry = CaptureMemory::State::Entry;

// A request from an earlier listing, for a thread still parked where it was asked:
// it goes into `carried`, to be collected without another signal. A thread that
// has moved since is asked again, as an answer would describe where it was.
bool Carry(Entry& entry, OsThread& thread, std::vector<Request>& carried) {
  const CaptureMemory::State::Outstanding asked = *entry.outstanding;
  entry.outstanding.reset();
  const Request request{&thread, asked.index, asked.ticket, asked.sent};
  if (asked.at.Parked() && asked.at == ParkedAt(thread)) {
    carried.push_back(request);
    return true;
  }
  Release(request, nullptr);
  return false;
}

// After a first look, the silent threads that block the signal (it is still queued
// on them) or have ended are settled at once instead of being waited for.
void SettleBlockedAndGone(std::vector<Request>& pending, int signal, CaptureMemory::State* state) {
  std::erase_if(pending, [&](const Request& request) {
    RawStack& stack = request.thread->stack;
    switch (ReadSignalMask(request.thread->id, signal, /*still_queued=*/true)) {
      case SignalMask::kBlocked:
        if (!Release(request, &stack)) stack.capture = Capture::kSignalBlocked;
        if (state != nullptr) state->threads[request.thread->id].blocked = true;
        return true;
      case SignalMask::kGone:
        if (!Release(request, &stack)) stack.capture = Capture::kGone;
        return true;
      default:
        return false;
    }
  });
}

// Requests still unanswered at the end of a listing: kept for the next listing
// when there is a memory, released otherwise.
void LeaveUnanswered(const std::vector<Request>& requests, CaptureMemory::State* state) {
  for (const Request& request : requests) {
    if (Answered(request)) {
      CopyStack(request.slot(), request.thread->stack);
      FreeSlot(request.index);
      continue;
    }
    NoAnswer(request);
    if (state != nullptr) {
      state->threads[request.thread->id].outstanding = CaptureMemory::State::Outstanding{
          request.index, request.ticket, request.sent, ParkedAt(*request.thread)};
    } else {
      Release(request, &request.thread->stack);
    }
  }
}

void ScanUnavailableStacks(std::span<OsThread* const> threads, CaptureMemory::State* state) {
  std::optional<std::vector<Mapping>> mappings;
  for (OsThread* thread : threads) {
    if (!Unavailable(thread->stack.capture) || thread->stack_pointer == 0) continue;
    const ParkedAt at(*thread);
    Entry* entry = state != nullptr ? &state->threads[thread->id] : nullptr;
    if (entry != nullptr && entry->scan && at.Parked() && entry->scan->at == at) {
      thread->stack.code_words = entry->scan->code_words;
      thread->stack.scanned = true;
      continue;
    }
    if (!mappings) mappings = ReadMappings();
    ScanLiveStack(*thread, *mappings);
    if (entry != nullptr && thread->stack.scanned && at.Parked()) {
      entry->scan = CaptureMemory::State::Scan{at, thread->stack.code_words};
    }
  }
}

// Whether a signal handler ends the system call `name` with EINTR whatever the
// handler's flags: the calls that signal(7) lists as never restarted, but for
// socket calls, which are only with a timeout set (restart_syscall resumes a
// sleep that a stop signal interrupted).
bool SignalEndsWait(std::string_view name) {
  static constexpr std::string_view kEnded[] = {
      "pause",  "rt_sigsuspend", "rt_sigtimedwait", "nanosleep",   "clock_nanosleep", "poll",         "ppoll",
      "select", "pselect6",      "epoll_wait",      "epoll_pwait", "epoll_pwait2",    "io_getevents", "io_pgetevents",
      "msgrcv", "msgsnd",        "semop",           "semtimedop",  "restart_syscall"};
  return std::find(std::begin(kEnded), std::end(kEnded), name) != std::end(kEnded);
}

// Whether `thread` can be signalled now: not when it blocked the signal before and
// still does, or has ended meanwhile.
bool MaySignal(OsThread& thread, int signal, Entry* entry) {
  if (entry == nullptr || !entry->blocked) return true;
  switch (ReadSignalMask(thread.id, signal)) {
    case SignalMask::kBlocked:
      thread.stack.capture = Capture::kSignalBlocked;
      return false;
    case SignalMask::kGone:
      thread.stack.capture = Capture::kGone;
      return false;
    default:
      entry->blocked = false;
      return true;
  }
}

// Takes the caller's own stack, and asks every other thread of `threads` for its
// stack unless it can be settled at once (exiting, signal unusable, deferred, still
// blocking the signal): requests sent now go into `fresh`, those carried over from
// an earlier listing into `carried`.
void AskThreads(std::span<OsThread* const> threads, int signal, bool last_listing, CaptureMemory::State* state,
                std::vector<Request>& fresh, std::vector<Request>& carried) {
  const long self = CurrentThreadId();
  const bool usable = signal != 0 && HandlerIsOurs(signal);
  for (OsThread* thread : threads) {
    if (thread->id == self) {
      CaptureOwnStack(thread->stack);
      continue;
    }
    Entry* entry = state != nullptr ? &state->threads[thread->id] : nullptr;
    if (entry != nullptr) entry->listing = state->listing;
    if (thread->exiting) {
      if (entry != nullptr) CaptureMemory::State::Forget(*entry);
      thread->stack.capture = Capture::kExiting;
    } else if (entry != nullptr && entry->outstanding && Carry(*entry, *thread, carried)) {
      // collected with the others at the end (LeaveUnanswered), without another signal
    } else if (!usable) {
      thread->stack.capture = Capture::kNoSignal;
    } else if (!last_listing && (thread->syscall.empty() || SignalEndsWait(thread->syscall)) &&
               ReadSignalMask(thread->id, signal) == SignalMask::kOpen) {
      thread->stack.capture = Capture::kDeferred;
    } else if (MaySignal(*thread, signal, entry)) {
      SendRequest(*thread, signal, fresh);
    }
  }
}

// Waits for the answers to `fresh`: each thread gets kFirstLook (at most
// `patience`), those that block the signal or have ended are then settled, and the
// rest are waited for as CaptureStacks says. Returns how long it waited beyond the
// first look.
microseconds AwaitAnswers(std::vector<Request>& fresh, microseconds patience, int signal, CaptureMemory::State* state) {
  // How long answers that keep coming are waited for (see WaitForAnswers).
  constexpr microseconds kAnsweringCap{1'000'000};
  if (fresh.empty()) return microseconds::zero();
  const Clock::time_point sent = Clock::now();  // the last signal's: sending many takes a while
  WaitForAnswers(fresh, sent + std::min(patience, kFirstLook));
  if (!fresh.empty()) SettleBlockedAndGone(fresh, signal, state);
  const Clock::time_point after_first_look = Clock::now();
  WaitForAnswers(fresh, sent + patience, sent + std::max(patience, kAnsweringCap));
  return Since(after_first_look);
}

// Forgets the threads the latest listing did not ask about: they have ended, or
// the check ignores them.
void ForgetUnasked(CaptureMemory::State& state) {
  for (auto entry = state.threads.begin(); entry != state.threads.end();) {
    if (entry->second.listing == state.listing) {
      ++entry;
      continue;
    }
    CaptureMemory::State::Forget(entry->second);
    entry = state.threads.erase(entry);
  }
}

}  // namespace

int CaptureSignal() {
  static const int signal = InstallHandler();
  return signal;
}

microseconds CaptureStacks(std::span<OsThread* const> threads, microseconds patience, CaptureMemory* memory,
                           bool last_listing) {
  if (threads.empty()) return microseconds::zero();
  const int signal = CaptureSignal();
  std::lock_guard lock(CaptureMutex());
  CaptureMemory::State* state = memory != nullptr ? &StateOf(*memory) : nullptr;
  if (state != nullptr) ++state->listing;
  while (sem_trywait(&g_answered) == 0) {
  }  // posts of answers that came after their lister stopped waiting

  std::vector<Request> fresh, carried;
  AskThreads(threads, signal, last_listing, state, fresh, carried);
  const microseconds waited = AwaitAnswers(fresh, patience, signal, state);
  LeaveUnanswered(fresh, state);
  LeaveUnanswered(carried, state);
  ScanUnavailableStacks(threads, state);
  if (state != nullptr) ForgetUnasked(*state);
  return waited;
}

}  // namespace leakcheck::internal
