#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "leakcheck/internal/identity.h"
#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/proc_files.h"
#include "leakcheck/internal/symbolizer.h"
#include "leakcheck/leakcheck.h"

namespace leakcheck {
namespace {

bool HasFunction(const Thread& thread, std::string_view name) {
  return std::any_of(thread.functions.begin(), thread.functions.end(),
                     [name](const std::string& function) { return FunctionNameMatches(function, name); });
}

std::mutex& ParkedMutex() {
  static std::mutex& mutex = *new std::mutex;  // never destroyed: exit handlers may check
  return mutex;
}

Parked* parked_list = nullptr;  // guarded by ParkedMutex()

// A thread of the test machinery waiting for its next job. Settled without its
// stack, so that such a thread is never interrupted.
Rule ParkedBetweenJobs() {
  return {"test machinery parked between jobs", false,
          [](const Thread& thread) { return thread.syscall == "futex" && Parked::IsParked(thread.id); }};
}

// Whether the thread waits in the kernel: in one of the named calls that threads
// park in. A thread that a runtime is still starting also runs system code alone,
// but in short calls that are no waits (mapping its signal stack, yielding until
// its starter has registered it); taken for a parked helper, it would let a leaked
// thread pass a check that happens to list it that early.
bool WaitsInKernel(const Thread& thread) {
  return !thread.syscall.empty() && !thread.syscall.starts_with("syscall ") && thread.syscall != "sched_yield";
}

// A helper thread of the C library or another runtime: started and run entirely by
// system code, parked in the kernel. Such helpers often block every signal; then
// the words of their live stack show that no program code is on it.
Rule RuntimeHelperInSyscall() {
  return {"runtime thread parked in a system call", true,
          [](const Thread& thread) { return WaitsInKernel(thread) && !thread.may_run_program_code; }};
}

// The ThreadSanitizer background thread blocks every signal, so its stack is
// usually unavailable; where the kernel says its system call was issued (inside
// the sanitizer runtime, never in the C library as for the program's intercepted
// calls) names it all the same, and its live stack holds no program code. It is
// known only while parked, as it is between its rounds of work.
Rule SanitizerRuntime() {
  return {"sanitizer runtime thread", true, [](const Thread& thread) {
            return !thread.may_run_program_code && WaitsInKernel(thread) &&
                   (internal::IsSanitizerRuntime(thread.syscall_site) ||
                    std::any_of(thread.frames.begin(), thread.frames.end(), internal::IsSanitizerRuntime));
          }};
}

}  // namespace

namespace {

// Whether what follows a name in a demangled function ends that name: nothing, a
// parameter list, a template argument list or an ABI tag ("ns::f[abi:cxx11]()").
// After an operator name that ends in '<', another '<' continues the name
// ("operator<<"), and the demangler sets its template arguments off by a blank
// ("operator< <int>(...)").
bool EndsName(std::string_view name, std::string_view rest) {
  if (rest.empty() || rest.front() == '(' || rest.starts_with("[abi:")) return true;
  if (name.back() == '<') return rest.starts_with(" <");
  return rest.front() == '<';
}

}  // namespace

bool FunctionNameMatches(std::string_view function, std::string_view name) {
  if (name.empty()) return false;
  // The name begins the text or, for a function template, follows its return type
  // ("void ns::f<int>()"): after a blank outside any template argument list and
  // before the parameter list, never inside one ("void g(ns::f<int>)").
  int depth = 0;
  for (std::size_t at = 0; at < function.size(); ++at) {
    if (at == 0 || (function[at - 1] == ' ' && depth == 0)) {
      const std::string_view rest = function.substr(at);
      if (rest.starts_with(name) && EndsName(name, rest.substr(name.size()))) return true;
    }
    const char c = function[at];
    if (c == '(' || depth < 0) break;
    if (c == '<') ++depth;
    if (c == '>') --depth;
  }
  return false;
}

Rule IgnoreTopFunction(std::string name) {
  std::string description = "top function " + name;
  return {std::move(description), true, [name = std::move(name)](const Thread& thread) {
            return thread.stack_available && FunctionNameMatches(thread.top_function, name);
          }};
}

Rule IgnoreAnyFunction(std::string name) {
  std::string description = "any function " + name;
  return {std::move(description), true,
          [name = std::move(name)](const Thread& thread) { return HasFunction(thread, name); }};
}

Rule IgnoreState(std::string prefix) {
  std::string description = "state " + prefix;
  return {std::move(description), false,
          [prefix = std::move(prefix)](const Thread& thread) { return thread.state.starts_with(prefix); }};
}

Rule IgnoreIf(std::string description, std::function<bool(const Thread&)> predicate) {
  return {std::move(description), true, std::move(predicate)};
}

Rule IgnoreCurrent() {
  internal::ThreadIdentities alive = internal::LiveThreadIdentities();
  alive.erase(internal::CurrentThreadId());
  return {"threads alive when the rule was made", false,
          [alive = std::move(alive)](const Thread& thread) { return internal::IsOneOf(alive, thread.id); }};
}

std::vector<Rule> DefaultRules() { return {ParkedBetweenJobs(), RuntimeHelperInSyscall(), SanitizerRuntime()}; }

Parked::Parked() : thread_id_(internal::CurrentThreadId()) {
  const std::lock_guard lock(ParkedMutex());
  next_ = std::exchange(parked_list, this);
}

Parked::~Parked() {
  const std::lock_guard lock(ParkedMutex());
  for (Parked** link = &parked_list; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      return;
    }
  }
}

bool Parked::IsParked(long thread_id) {
  const std::lock_guard lock(ParkedMutex());
  for (const Parked* parked = parked_list; parked != nullptr; parked = parked->next_) {
    if (parked->thread_id_ == thread_id) return true;
  }
  return false;
}

namespace internal {

void ThreadIdentities::erase(long id) {
  if (id == main_thread) main_thread = 0;
  others.erase(id);
}

ThreadIdentities LiveThreadIdentities() {
  ThreadIdentities alive;
  auto [threads, err] = ListOsThreads();
  if (err) return alive;
  const long process = getpid();
  for (const OsThread& thread : threads) {
    if (thread.id == process) {
      alive.main_thread = process;
    } else if (const std::optional<std::uint64_t> start = StartTimeOf(thread.id)) {
      alive.others.emplace(thread.id, *start);
    }
  }
  return alive;
}

bool IsOneOf(const ThreadIdentities& threads, long id) {
  if (threads.main_thread != 0 && id == threads.main_thread) return id == getpid();
  const auto known = threads.others.find(id);
  return known != threads.others.end() && StartTimeOf(id) == known->second;
}

}  // namespace internal
}  // namespace leakcheck
