// symbolizer_elf.cc: symbols for ELF binaries with elfutils' libdw.
//
// The program's own binaries are read with their DWARF: every inlined call is a
// frame and each has file:line. System libraries are named from their symbol
// tables only (a separate debug file found by build id adds the local names):
// reading the C library's DWARF alone costs tens of milliseconds, and the system
// frames of a thread are rarely what a report is read for. Debug files are looked
// up on this machine only, never downloaded.
//
// libdw and the libraries it brings (libelf, libz, liblzma, libbz2) are loaded
// when the first address is symbolized, not at program start: most runs never
// symbolize anything. Where they cannot be loaded, or run out of memory, frames
// fall back to what the dynamic loader knows (dladdr: exported names, binary and
// offset) for the rest of the process; with little address space left (see
// RoomForLibDw) they are not even tried. libdw runs on a stack of its own, reserved
// up front: its line-table reader alone keeps well over 100 KiB of arrays on the
// stack, more than a thread may have left under `ulimit -s 128`. Its handler for
// failed allocations, which would end the process, is replaced by one that unwinds
// back to the symbolizer.
#include <cxxabi.h>
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "leakcheck/internal/os_threads.h"
#include "leakcheck/internal/symbolizer.h"

#if defined(__SANITIZE_ADDRESS__)
#define LEAKCHECK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAKCHECK_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef LEAKCHECK_ADDRESS_SANITIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace leakcheck::internal {
namespace {

// Memory that libdw or the C++ runtime allocated with malloc for the caller.
struct Free {
  void operator()(void* memory) const { std::free(memory); }
};
template <class T>
using Malloced = std::unique_ptr<T, Free>;

// ---------------------------------------------------------------------------
// libdw, loaded on first use

// The functions used here, found by name in the loaded library (and libelf, which
// it brings): a list of names, which clang-format would stagger.
// clang-format off
#define LEAKCHECK_LIBDW_FUNCTIONS(X)                                                                        \
  X(dwfl_begin) X(dwfl_report_begin) X(dwfl_linux_proc_report) X(dwfl_report_end) X(dwfl_addrmodule)       \
  X(dwfl_module_info) X(dwfl_module_addrinfo) X(dwfl_module_getsymtab) X(dwfl_module_getsym_info)         \
  X(dwfl_module_addrdie) X(dwfl_module_getdwarf) X(dwfl_linux_proc_find_elf) X(dwfl_build_id_find_debuginfo) \
  X(dwfl_offline_section_address) X(dwarf_attr) X(dwarf_attr_integrate) X(dwarf_formref_die)               \
  X(dwarf_formstring) X(dwarf_formudata) X(dwarf_getscopes_die) X(dwarf_getscopes) X(dwarf_tag)            \
  X(dwarf_diename) X(dwarf_filesrc) X(dwarf_get_units) X(dwarf_ranges) X(dwarf_dieoffset) X(dwarf_offdie)  \
  X(dwarf_child) X(dwarf_haspc) X(dwarf_siblingof) X(dwarf_getsrc_die) X(dwarf_linesrc) X(dwarf_lineno)    \
  X(dwarf_getsrcfiles) X(dwarf_new_oom_handler) X(elf_begin) X(elf_cntl) X(elf_end)
// clang-format on

struct LibDw {
#define LEAKCHECK_DECLARE(name) decltype(&::name) name = nullptr;
  LEAKCHECK_LIBDW_FUNCTIONS(LEAKCHECK_DECLARE)
#undef LEAKCHECK_DECLARE
};

// Set once the library is loaded; only the symbolizer, under its lock, uses it.
const LibDw* dw = nullptr;

// Loads the library, or returns nullptr when it or one of its functions is
// missing. The handle is kept for the life of the process.
const LibDw* LoadLibDw() {
  void* library = dlopen(LEAKCHECK_LIBDW_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  auto loaded = std::make_unique<LibDw>();
  bool complete = true;
#define LEAKCHECK_FIND(name)                                                 \
  loaded->name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  complete = complete && loaded->name != nullptr;
  LEAKCHECK_LIBDW_FUNCTIONS(LEAKCHECK_FIND)
#undef LEAKCHECK_FIND
  return complete ? loaded.release() : nullptr;
}

// Thrown where libdw would call exit: an allocation inside it failed.
struct OutOfMemory {};

[[gnu::noreturn]] void OnOutOfMemory() { throw OutOfMemory{}; }

// libdwfl's own finder keeps every binary's descriptor open for the life of the
// session. This one has libelf map the whole file, so that its descriptor can be
// closed at once: a process short of descriptors still gets its symbols.
int FindElfAndClose(Dwfl_Module* module, void** user, const char* name, Dwarf_Addr base, char** file_name, Elf** elf) {
  const int fd = dw->dwfl_linux_proc_find_elf(module, user, name, base, file_name, elf);
  if (fd < 0 || *elf != nullptr) return fd;
  Elf* opened = dw->elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (opened == nullptr) return fd;  // libdwfl tries again and records why it fails
  *elf = opened;
  if (dw->elf_cntl(opened, ELF_C_FDREAD) != 0) return fd;  // not all of it in memory: keep the descriptor
  close(fd);
  return -1;
}

// ---------------------------------------------------------------------------
// A stack of its own

// Runs functions on a stack reserved once, below which lies a page that faults.
// One caller at a time (the symbolizer's lock).
class OwnStack {
 public:
  static constexpr std::size_t kSize = std::size_t{1} << 20;

  bool Reserve() {
    if (base_ != nullptr) return true;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* memory = mmap(nullptr, kSize + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    // A guard region (Linux 6.13's MADV_GUARD_INSTALL) faults as a PROT_NONE page
    // does, without splitting the mapping in two; mprotect where the kernel has none.
    constexpr int kGuardInstall = 102;
    if (madvise(memory, page, kGuardInstall) != 0) mprotect(memory, page, PROT_NONE);
    base_ = static_cast<char*>(memory) + page;
    return true;
  }

  // Runs job(arg) there; false, without running it, when no stack can be had.
  bool Run(void (*job)(void*), void* arg) {
    if (!Reserve()) return false;
    ucontext_t callee;
    if (getcontext(&callee) != 0) return false;
    callee.uc_stack.ss_sp = base_;
    callee.uc_stack.ss_size = kSize;
    callee.uc_link = &caller_;
    job_ = job;
    arg_ = arg;
    makecontext(&callee, &OwnStack::Enter, 0);
    // getcontext returns a second time when the job has returned, through uc_link.
    // (Not swapcontext: AddressSanitizer warns on every program that calls it.)
    job_done_ = false;
    if (getcontext(&caller_) != 0) return false;
    if (!job_done_) {
      StartSwitch(&fake_stack_, base_, kSize);
      setcontext(&callee);
      return false;  // setcontext returns only when it failed
    }
    FinishSwitch(fake_stack_, nullptr, nullptr);
    return true;
  }

 private:
  static void Enter() {
    OwnStack& self = Instance();
    FinishSwitch(nullptr, &self.caller_bottom_, &self.caller_size_);
    self.job_(self.arg_);
    self.job_done_ = true;
    StartSwitch(nullptr, self.caller_bottom_, self.caller_size_);  // back through uc_link, for good
  }

  // AddressSanitizer must know which stack it is on.
  static void StartSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                          [[maybe_unused]] std::size_t size) {
#ifdef LEAKCHECK_ADDRESS_SANITIZER
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
  }
  static void FinishSwitch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** bottom,
                           [[maybe_unused]] std::size_t* size) {
#ifdef LEAKCHECK_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
#endif
  }

 public:
  static OwnStack& Instance() {
    static OwnStack& stack = *new OwnStack;
    return stack;
  }

 private:
  char* base_ = nullptr;
  ucontext_t caller_{};
  void (*job_)(void*) = nullptr;
  void* arg_ = nullptr;
  volatile bool job_done_ = false;
  void* fake_stack_ = nullptr;
  const void* caller_bottom_ = nullptr;
  std::size_t caller_size_ = 0;
};

// ---------------------------------------------------------------------------
// Names and places

// Demangled, without the symbol version of a dynamic symbol ("f@@GLIBC_2.3.2").
std::string Demangle(std::string_view symbol) {
  const std::string name(symbol.substr(0, symbol.find('@')));
  int status = 0;
  const Malloced<char> demangled(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status));
  return status == 0 && demangled ? std::string(demangled.get()) : name;
}

bool IsSanitizerFunction(std::string_view function) {
  for (std::string_view prefix : {"__tsan", "__asan", "__lsan", "__msan", "__hwasan", "__ubsan", "__sanitizer",
                                  "__interception", "__interceptor_", "___interceptor_"}) {
    if (function.starts_with(prefix)) return true;
  }
  return false;
}

bool IsSanitizerBinary(std::string_view binary) {
  for (std::string_view name :
       {"/libtsan.so", "/libasan.so", "/liblsan.so", "/libubsan.so", "/libhwasan.so", "/libclang_rt."}) {
    if (binary.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// Libraries of the system: everything the program did not bring along.
bool IsSystemBinary(std::string_view binary) {
  for (std::string_view folder :
       {"/lib/", "/lib32/", "/lib64/", "/usr/lib/", "/usr/lib32/", "/usr/lib64/", "/usr/libexec/"}) {
    if (binary.starts_with(folder)) return true;
  }
  return binary.starts_with("[vdso]") || binary.starts_with("linux-vdso");
}

// The declaration behind a function's DIE: through its abstract origin (an
// inlined or out-of-line copy) and its DW_AT_specification (a member defined outside
// its class), to where its name and scope are.
Dwarf_Die Declaration(Dwarf_Die* die) {
  Dwarf_Die current = *die;
  for (int hop = 0; hop < 8; ++hop) {
    Dwarf_Attribute attribute;
    Dwarf_Die next;
    Dwarf_Attribute* link = dw->dwarf_attr(&current, DW_AT_abstract_origin, &attribute);
    if (link == nullptr) link = dw->dwarf_attr(&current, DW_AT_specification, &attribute);
    if (link == nullptr || dw->dwarf_formref_die(link, &next) == nullptr) break;
    current = next;
  }
  return current;
}

std::string FunctionName(Dwarf_Die* die);

// A class without a name, told apart from the others of its scope by the line it is
// declared on. g++ gives a lambda's closure type no name, and a function with code
// in a class without a name is nearly always a lambda.
std::string UnnamedType(Dwarf_Die* type) {
  Dwarf_Attribute attribute;
  Dwarf_Word line = 0;
  dw->dwarf_formudata(dw->dwarf_attr(type, DW_AT_decl_line, &attribute), &line);
  return "{lambda at line " + std::to_string(line) + "}";
}

// A plain DWARF name with the namespaces, classes and function around its
// declaration (a class declared inside a function, as a lambda's is).
std::string Qualified(Dwarf_Die* declaration, std::string name) {
  Dwarf_Die* found = nullptr;
  const int count = dw->dwarf_getscopes_die(declaration, &found);
  const Malloced<Dwarf_Die[]> scopes(found);
  for (int i = 1; i < count; ++i) {  // scopes[0] is the declaration itself
    const int tag = dw->dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) {  // qualified in its turn
      name = FunctionName(&scopes[i]) + "::" + name;
      break;
    }
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    const char* scope = dw->dwarf_diename(&scopes[i]);
    name = (scope                     ? std::string(scope)
            : tag == DW_TAG_namespace ? "(anonymous namespace)"
                                      : UnnamedType(&scopes[i])) +
           "::" + name;
  }
  return name;
}

bool HasLinkageName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dw->dwarf_attr_integrate(die, name, &attribute) != nullptr) return true;
  }
  return false;
}

// The linkage name of a function or inlined call, demangled; without one, its
// plain name qualified by the scopes it is declared in.
std::string FunctionName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (const char* linkage = dw->dwarf_formstring(dw->dwarf_attr_integrate(die, name, &attribute)))
      return Demangle(linkage);
  }
  Dwarf_Die declaration = Declaration(die);
  const char* plain = dw->dwarf_diename(&declaration);
  return plain ? Qualified(&declaration, plain) : "";
}

struct Position {
  std::string file;
  int line = 0;
};

// Where an inlined call was made: its DW_AT_call_file and DW_AT_call_line.
Position CallSite(Dwarf_Die* inlined, Dwarf_Files* files) {
  Position position;
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  if (files && dw->dwarf_formudata(dw->dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0) {
    if (const char* file = dw->dwarf_filesrc(files, value, nullptr, nullptr)) position.file = file;
  }
  if (dw->dwarf_formudata(dw->dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0) {
    position.line = static_cast<int>(value);
  }
  return position;
}

// The address ranges of a module's compilation units, for DWARF without a
// .debug_aranges section (clang does not write one by default), where libdw's own
// lookup by address finds nothing.
class UnitIndex {
 public:
  explicit UnitIndex(Dwarf* dwarf) : dwarf_(dwarf) {
    Dwarf_CU* unit = nullptr;
    Dwarf_Die die;
    while (dw->dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, &die, nullptr) == 0) {
      Dwarf_Addr base = 0, low = 0, high = 0;
      for (ptrdiff_t at = 0; (at = dw->dwarf_ranges(&die, at, &base, &low, &high)) > 0;) {
        ranges_.push_back({low, high, dw->dwarf_dieoffset(&die)});
      }
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
  }

  // The unit holding `address` (relative to the module's DWARF).
  bool Find(Dwarf_Addr address, Dwarf_Die& unit) const {
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                  [](Dwarf_Addr a, const Range& r) { return a < r.low; });
    while (after != ranges_.begin()) {
      --after;
      if (address < after->high) return dw->dwarf_offdie(dwarf_, after->unit, &unit) != nullptr;
      if (after->high <= after->low) continue;  // empty range: look further down
      break;
    }
    return false;
  }

 private:
  struct Range {
    Dwarf_Addr low, high;
    Dwarf_Off unit;
  };
  Dwarf* dwarf_;
  std::vector<Range> ranges_;
};

// The innermost code DIE (function, inlined call, block) holding `address`, found
// by walking the unit's tree. A fallback for dwarf_getscopes, which in libdw 0.188
// misses functions inside namespaces in clang's DWARF 5, and the members of a class
// declared inside a function (a lambda's operator() in g++'s DWARF), which sit
// below a function whose own code lies elsewhere.
bool FindInnermostCode(Dwarf_Die* parent, Dwarf_Addr address, Dwarf_Die& innermost) {
  Dwarf_Die child;
  if (dw->dwarf_child(parent, &child) != 0) return false;
  do {
    switch (dw->dwarf_tag(&child)) {
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_lexical_block:
        if (dw->dwarf_haspc(&child, address) == 1) {
          innermost = child;
          FindInnermostCode(&child, address, innermost);
          return true;
        }
        if (FindInnermostCode(&child, address, innermost)) return true;
        break;
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        if (FindInnermostCode(&child, address, innermost)) return true;
        break;
      default:
        break;
    }
  } while (dw->dwarf_siblingof(&child, &child) == 0);
  return false;
}

bool InnermostScope(Dwarf_Die* unit, Dwarf_Addr address, Dwarf_Die& innermost) {
  Dwarf_Die* found = nullptr;
  const int count = dw->dwarf_getscopes(unit, address, &found);
  const Malloced<Dwarf_Die[]> scopes(found);
  if (count > 0 && dw->dwarf_tag(&scopes[0]) != DW_TAG_compile_unit) innermost = scopes[0];
  if (count > 0 && dw->dwarf_tag(&innermost) != DW_TAG_compile_unit) return true;
  return FindInnermostCode(unit, address, innermost);
}

// The compilation unit at `address` and the bias of the module's DWARF.
bool FindUnit(Dwfl_Module* module, std::uintptr_t address, std::unordered_map<Dwfl_Module*, UnitIndex>& indexes,
              Dwarf_Die& unit, Dwarf_Addr& bias) {
  Dwarf* dwarf = dw->dwfl_module_getdwarf(module, &bias);
  if (dwarf == nullptr) return false;
  dw->dwarf_new_oom_handler(dwarf, OnOutOfMemory);  // before anything is read from it
  if (Dwarf_Die* found = dw->dwfl_module_addrdie(module, address, &bias)) {
    unit = *found;
    return true;
  }
  auto index = indexes.find(module);
  if (index == indexes.end()) index = indexes.emplace(module, UnitIndex(dwarf)).first;
  return index->second.Find(address - bias, unit);
}

// The frames DWARF knows at `address`: inlined calls from the innermost out, then
// the function that holds them. Empty without debug information. `plain_name`
// tells that the last one has no linkage name (g++ gives none to functions of an
// unnamed namespace), so that the symbol table names it better, parameters and all.
std::vector<Frame> SourceFrames(Dwfl_Module* module, std::uintptr_t address,
                                std::unordered_map<Dwfl_Module*, UnitIndex>& indexes, bool& plain_name) {
  std::vector<Frame> frames;
  Dwarf_Addr bias = 0;
  Dwarf_Die unit_die;
  if (!FindUnit(module, address, indexes, unit_die, bias)) return frames;
  Dwarf_Die* unit = &unit_die;
  Position at;
  if (Dwarf_Line* line = dw->dwarf_getsrc_die(unit, address - bias)) {
    if (const char* file = dw->dwarf_linesrc(line, nullptr, nullptr)) at.file = file;
    dw->dwarf_lineno(line, &at.line);
  }
  Dwarf_Files* files = nullptr;
  std::size_t file_count = 0;
  if (dw->dwarf_getsrcfiles(unit, &files, &file_count) != 0) files = nullptr;
  // dwarf_getscopes finds the innermost scope at the address, but continues from an
  // inlined call into the scopes of its abstract definition; the scopes that
  // physically hold that DIE are the chain of calls wanted here.
  Dwarf_Die innermost = *unit;
  if (!InnermostScope(unit, address - bias, innermost)) return frames;
  Dwarf_Die* found = nullptr;
  const int scope_count = dw->dwarf_getscopes_die(&innermost, &found);
  const Malloced<Dwarf_Die[]> scopes(found);
  for (int i = 0; i < scope_count; ++i) {
    const int tag = dw->dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    Frame& frame = frames.emplace_back();
    frame.function = FunctionName(&scopes[i]);
    frame.file = at.file;
    frame.line = at.line;
    if (tag == DW_TAG_subprogram) {
      plain_name = !HasLinkageName(&scopes[i]);
      break;
    }
    at = CallSite(&scopes[i], files);
  }
  return frames;
}

Frame UnknownFrame() {
  Frame frame;
  frame.function = "??";
  return frame;
}

// Code of the program: not a system library and not a sanitizer runtime.
bool IsProgramCode(const Frame& frame) { return !IsSystemBinary(frame.binary) && !IsSanitizerRuntime(frame); }

// The path of the running executable, for dladdr, which names it "". (Files of
// the calling thread rather than of the process: those of a main thread that has
// ended, and so the process's, no longer show its memory.)
const std::string& ExecutablePath() {
  static const std::string& path = *[] {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/thread-self/exe", buffer, sizeof buffer);
    return new std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();
  return path;
}

// What the dynamic loader knows of an address without reading any file: the
// binary, the offset and, for an exported function, its name.
Frame LoaderFrame(std::uintptr_t address) {
  Frame frame = UnknownFrame();
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0) return frame;
  if (info.dli_sname != nullptr) frame.function = Demangle(info.dli_sname);
  frame.binary = info.dli_fname != nullptr && info.dli_fname[0] != '\0' ? info.dli_fname : ExecutablePath();
  frame.offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  frame.program_code = IsProgramCode(frame);
  return frame;
}

// Whether the address space has room for libdw: it maps the binaries it reads and
// parses their debug information, tens of megabytes for a large program, and not
// all that can go wrong when memory runs out inside it can be caught (the dynamic
// loader ends a process whose thread-local block for a new library cannot be
// allocated; libdwfl has assertions on that path). Without the room, frames give
// raw addresses.
bool RoomForLibDw() {
  constexpr std::size_t kRoom = std::size_t{64} << 20;
  void* probe = mmap(nullptr, kRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  munmap(probe, kRoom);
  return true;
}

class Symbolizer {
 public:
  static Symbolizer& Instance() {
    // Never destroyed: a check may run from an exit handler, after static destructors.
    static Symbolizer& symbolizer = *new Symbolizer;
    return symbolizer;
  }

  void Prepare() {
    std::lock_guard lock(mutex_);
    OwnStack::Instance().Reserve();
  }

  const std::vector<Frame>& Lookup(std::uintptr_t address) {
    std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(address); found != cache_.end()) return found->second;
    std::vector<Frame> frames;
    if (usable_ && RoomForLibDw()) frames = ResolveOnOwnStack(address);
    if (frames.empty()) frames.push_back(LoaderFrame(address));
    return cache_.emplace(address, std::move(frames)).first->second;
  }

 private:
  struct Job {
    Symbolizer* symbolizer;
    std::uintptr_t address;
    std::vector<Frame> frames;
    bool failed = false;
  };

  // On the own stack: nothing may unwind past its first frame.
  static void RunJob(void* arg) {
    Job& job = *static_cast<Job*>(arg);
    try {
      if (job.symbolizer->Load()) {
        job.frames = job.symbolizer->Resolve(job.address);
      } else {
        job.failed = true;
      }
    } catch (const OutOfMemory&) {
      job.failed = true;
    } catch (const std::bad_alloc&) {
      job.failed = true;
    }
  }

  // The frames at `address`, or none when libdw cannot be had. A failure inside
  // libdw may leave it in any state: it is not used again.
  std::vector<Frame> ResolveOnOwnStack(std::uintptr_t address) {
    Job job{this, address, {}};
    const LentDescriptor lent;  // for the files libdw opens, should the process have none left
    if (!OwnStack::Instance().Run(RunJob, &job) || job.failed) {
      usable_ = false;
      return {};
    }
    return std::move(job.frames);
  }

  // Loads libdw and reads the binaries mapped now, once.
  bool Load() {
    if (session_ != nullptr) return true;
    if (dw == nullptr) dw = LoadLibDw();
    if (dw == nullptr) return false;
    callbacks_.find_elf = FindElfAndClose;
    callbacks_.find_debuginfo = dw->dwfl_build_id_find_debuginfo;  // local build-id folders only
    callbacks_.section_address = dw->dwfl_offline_section_address;
    session_ = dw->dwfl_begin(&callbacks_);
    if (session_ == nullptr) return false;
    ReadModules();
    return true;
  }

  // The binaries mapped now; called again when an address lies in none of them
  // (a library loaded since).
  void ReadModules() {
    dw->dwfl_report_begin(session_);
    dw->dwfl_linux_proc_report(session_, gettid());  // see ExecutablePath
    dw->dwfl_report_end(session_, nullptr, nullptr);
  }

  Dwfl_Module* ModuleAt(std::uintptr_t address) {
    Dwfl_Module* module = dw->dwfl_addrmodule(session_, address);
    if (module == nullptr) {
      ReadModules();
      module = dw->dwfl_addrmodule(session_, address);
    }
    return module;
  }

  std::vector<Frame> Resolve(std::uintptr_t address) {
    Dwfl_Module* module = ModuleAt(address);
    if (module == nullptr) return {};
    Dwarf_Addr start = 0;
    const char* name = dw->dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string binary = name ? name : "";

    std::vector<Frame> frames;
    bool plain_name = false;
    if (!IsSystemBinary(binary)) frames = SourceFrames(module, address, unit_indexes_, plain_name);
    if (frames.empty()) frames.emplace_back();
    if (frames.back().function.empty() || plain_name) {
      GElf_Off offset = 0;
      GElf_Sym symbol;
      const char* symbol_name = dw->dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
      if (symbol_name != nullptr) frames.back().function = Demangle(symbol_name);
    }
    // Code no symbol covers (padding, local helpers without a size) belongs to
    // whatever lies below it: inside a statically linked sanitizer runtime, to it.
    const bool in_runtime_gap = frames.back().function.empty() &&
                                IsSanitizerFunction(Demangle(FunctionBelow(module, address)));
    for (Frame& frame : frames) {
      if (frame.function.empty()) frame.function = "??";
      frame.binary = binary;
      frame.offset = address - start;
      frame.program_code = IsProgramCode(frame) && !in_runtime_gap;
    }
    return frames;
  }

  // The name of the nearest function symbol at or below `address`, "" if none.
  std::string_view FunctionBelow(Dwfl_Module* module, std::uintptr_t address) {
    auto [entry, inserted] = function_symbols_.try_emplace(module);
    std::vector<std::pair<GElf_Addr, const char*>>& symbols = entry->second;
    if (inserted) {
      const int count = dw->dwfl_module_getsymtab(module);
      for (int i = 0; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        const char* name = dw->dwfl_module_getsym_info(module, i, &symbol, &value, nullptr, nullptr, nullptr);
        if (name != nullptr && GELF_ST_TYPE(symbol.st_info) == STT_FUNC && value != 0)
          symbols.emplace_back(value, name);
      }
      std::sort(symbols.begin(), symbols.end());
    }
    const auto after = std::upper_bound(symbols.begin(), symbols.end(), std::make_pair(GElf_Addr{address}, "\xff"),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    return after == symbols.begin() ? std::string_view() : std::string_view(std::prev(after)->second);
  }

  std::mutex mutex_;
  bool usable_ = true;  // false once libdw could not be loaded or failed
  Dwfl_Callbacks callbacks_{};
  Dwfl* session_ = nullptr;
  // Node-based: references handed out stay valid as the table grows.
  std::unordered_map<std::uintptr_t, std::vector<Frame>> cache_;
  std::unordered_map<Dwfl_Module*, UnitIndex> unit_indexes_;
  // Function symbols by address, read on the first address no symbol covers.
  std::unordered_map<Dwfl_Module*, std::vector<std::pair<GElf_Addr, const char*>>> function_symbols_;
};

}  // namespace

void PrepareSymbolizer() { Symbolizer::Instance().Prepare(); }

const std::vector<Frame>& Symbolize(std::uintptr_t address) { return Symbolizer::Instance().Lookup(address); }

bool InExportedFunction(std::uintptr_t address) {
  Dl_info info{};
  ElfW(Sym)* symbol = nullptr;
  // The loader matches a dynamic symbol only where the address lies inside it.
  if (dladdr1(reinterpret_cast<void*>(address), &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) == 0 ||
      info.dli_sname == nullptr || symbol == nullptr) {
    return false;
  }
  const unsigned type = ELF64_ST_TYPE(symbol->st_info);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

bool IsSanitizerRuntime(const Frame& frame) {
  return IsSanitizerFunction(frame.function) || IsSanitizerBinary(frame.binary);
}

}  // namespace leakcheck::internal
