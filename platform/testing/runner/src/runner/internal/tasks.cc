#include "runner/internal/tasks.h"

// The context switch itself is Boost.Context's, at its lowest level: make_fcontext
// and jump_fcontext are plain assembly. Its `fiber` class would run code of its own
// on both stacks around each switch, which ThreadSanitizer's fiber bookkeeping
// (every function must return on the fiber it was entered on) cannot follow.
#include <boost/context/detail/fcontext.hpp>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runner/internal/sanitizers.h"

namespace runner::internal {
namespace {

namespace fcontext = boost::context::detail;

// A task's stack: [low, low + size), with an inaccessible guard page just below, so
// that an overflow faults (and is reported) instead of writing over other memory.
struct Stack {
  char* low = nullptr;
  std::size_t size = 0;
};

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// As large as a thread's: a test that runs fine on a thread of its own runs here.
// Only the pages a task touches take memory.
std::size_t StackSize() {
  static const std::size_t size = [] {
    std::size_t bytes = 8 << 20;
    pthread_attr_t attr;
    if (::pthread_getattr_default_np(&attr) == 0) {
      std::size_t thread_default = 0;
      if (::pthread_attr_getstacksize(&attr, &thread_default) == 0 && thread_default >= (64 << 10)) {
        bytes = thread_default;
      }
      ::pthread_attr_destroy(&attr);
    }
    const std::size_t page = PageSize();
    return (bytes + page - 1) / page * page;
  }();
  return size;
}

base::Result<Stack> MapStack() {
  const std::size_t page = PageSize();
  const std::size_t size = StackSize();
  void* memory = ::mmap(nullptr, page + size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) {
    return {{}, base::Error::New(std::string("cannot make a task's stack: mmap: ") + std::strerror(errno))};
  }
  // A guard region (Linux 6.13's MADV_GUARD_INSTALL) faults as a PROT_NONE page
  // does, without splitting the mapping in two; mprotect where the kernel has none.
  constexpr int kGuardInstall = 102;
  if (::madvise(memory, page, kGuardInstall) != 0 && ::mprotect(memory, page, PROT_NONE) != 0) {
    base::Error err = base::Error::New(std::string("cannot make a task's stack: mprotect: ") + std::strerror(errno));
    ::munmap(memory, page + size);
    return {{}, err};
  }
  return {{static_cast<char*>(memory) + page, size}, {}};
}

void UnmapStack(const Stack& stack) { ::munmap(stack.low - PageSize(), PageSize() + stack.size); }

// What a task needs from its caller, on the caller's stack while the task runs.
struct TaskStart {
  const std::function<void()>* body = nullptr;
  // Where the caller waits, to jump back to; null until the body begins and once it
  // has ended, so that a signal handler on this thread (VisitSuspended) never
  // takes a caller that runs again for one that waits.
  std::atomic<fcontext::fcontext_t> caller{nullptr};
  TaskStart* outer = nullptr;  // the task the caller runs in; null on the thread's own stack
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
  sanitizers::FiberNote caller_fiber;
};

// The task that runs on this thread now, innermost, or null on the thread's own stack.
thread_local TaskStart* innermost = nullptr;

// The bottom of every task's stack. It never returns: it jumps back to its caller,
// and the stack is reused as it is.
[[noreturn]] void TaskEntry(fcontext::transfer_t from) noexcept {
  TaskStart& start = *static_cast<TaskStart*>(from.data);
  sanitizers::FinishSwitch(nullptr, &start.caller_bottom, &start.caller_size);
  start.caller.store(from.fctx, std::memory_order_relaxed);
  (*start.body)();
  const fcontext::fcontext_t caller = start.caller.exchange(nullptr, std::memory_order_relaxed);
  sanitizers::StartSwitch(nullptr, start.caller_bottom, start.caller_size);  // this stack is left for good
  sanitizers::SwitchFiber(start.caller_fiber);
  fcontext::jump_fcontext(caller, nullptr);
  __builtin_unreachable();
}

// Runs a visitor of VisitSuspended on top of a waiting task's stack, then jumps
// back, leaving that task waiting inside this function.
fcontext::transfer_t VisitOnTop(fcontext::transfer_t from) {
  (*static_cast<const std::function<void()>*>(from.data))();
  return fcontext::jump_fcontext(from.fctx, nullptr);
}

}  // namespace

struct Tasks::Stacks {
  std::mutex mu;
  std::vector<Stack> free;
  std::size_t made = 0;  // and not unmapped
  // One stack kept for the thread that made the Tasks (the thread of a run, whose
  // subtests take and give back a stack each), which alone touches it while bodies
  // run: no lock for it. Unmap reaches it once no body runs.
  const pthread_t owner = ::pthread_self();
  Stack spare;

  base::Result<Stack> Take() {
    if (spare.low != nullptr && ::pthread_equal(::pthread_self(), owner)) {
      const Stack stack = spare;
      spare = {};
      return {stack, {}};
    }
    {
      const std::lock_guard lock(mu);
      if (!free.empty()) {
        const Stack stack = free.back();
        free.pop_back();
        return {stack, {}};
      }
    }
    auto [stack, err] = MapStack();
    if (!err) {
      const std::lock_guard lock(mu);
      ++made;
    }
    return {stack, err};
  }

  void Give(const Stack& stack) {
    if (spare.low == nullptr && ::pthread_equal(::pthread_self(), owner)) {
      spare = stack;
      return;
    }
    const std::lock_guard lock(mu);
    free.push_back(stack);
  }

  // Unmaps every stack; none may be in use.
  void Unmap() {
    const std::lock_guard lock(mu);
    if (spare.low != nullptr) free.push_back(std::exchange(spare, {}));
    for (const Stack& stack : free) UnmapStack(stack);
    made -= free.size();
    free.clear();
  }
};

Tasks::Tasks() : stacks_(std::make_unique<Stacks>()) {}

Tasks::~Tasks() { Close(); }

base::Error Tasks::Run(const std::function<void()>& body) {
  auto [stack, err] = stacks_->Take();
  if (err) return err;
  running_.fetch_add(1);

  TaskStart start;
  start.body = &body;
  start.outer = innermost;
  start.caller_fiber = sanitizers::CurrentFiber();
  const sanitizers::FiberNote task_fiber = sanitizers::NewFiber();
  const fcontext::fcontext_t task = fcontext::make_fcontext(stack.low + stack.size, stack.size, &TaskEntry);
  sanitizers::StartSwitch(&start.caller_fake_stack, stack.low, stack.size);
  sanitizers::SwitchFiber(task_fiber);
  innermost = &start;
  fcontext::jump_fcontext(task, &start);  // back here once the body has returned
  innermost = start.outer;
  sanitizers::FinishSwitch(start.caller_fake_stack, nullptr, nullptr);
  sanitizers::DestroyFiber(task_fiber);

  stacks_->Give(stack);
  if (running_.fetch_sub(1) == 1 && closing_.load()) {
    const std::lock_guard lock(running_mu_);
    none_running_.notify_all();
  }
  return {};
}

void Tasks::Close() {
  WaitForBodies();
  stacks_->Unmap();
}

void Tasks::WaitForBodies() {
  closing_.store(true);
  {
    std::unique_lock lock(running_mu_);
    none_running_.wait(lock, [this] { return running_.load() == 0; });
  }
  closing_.store(false);
}

void Tasks::VisitSuspended(const std::function<void()>& visit) {
  for (TaskStart* task = innermost; task != nullptr; task = task->outer) {
    const fcontext::fcontext_t waiting = task->caller.exchange(nullptr, std::memory_order_relaxed);
    if (waiting == nullptr) continue;  // its body is only beginning, or ending
    void* const visitor = const_cast<std::function<void()>*>(&visit);
    task->caller.store(fcontext::ontop_fcontext(waiting, visitor, &VisitOnTop).fctx, std::memory_order_relaxed);
  }
}

std::size_t Tasks::StackCount() {
  const std::lock_guard lock(stacks_->mu);
  return stacks_->made;
}

}  // namespace runner::internal
