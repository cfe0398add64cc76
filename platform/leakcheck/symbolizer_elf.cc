// symbolizer_elf.cc: symbols for ELF binaries with elfutils' libdw.
//
// The program's own binaries are read with their DWARF: every inlined call is a
// frame and each has file:line. System libraries are named from their symbol
// tables only (a separate debug file found by build id adds the local names):
// reading the C library's DWARF alone costs tens of milliseconds, and the system
// frames of a thread are rarely what a report is read for. Debug files are looked
// up on this machine only, never downloaded.
#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "leakcheck/internal/symbolizer.h"

namespace leakcheck::internal {
namespace {

// Demangled, without the symbol version of a dynamic symbol ("f@@GLIBC_2.3.2").
std::string Demangle(std::string_view symbol) {
  const std::string name(symbol.substr(0, symbol.find('@')));
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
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
  for (std::string_view name : {"/libtsan.so", "/libasan.so", "/liblsan.so", "/libubsan.so", "/libhwasan.so",
                                "/libclang_rt."}) {
    if (binary.find(name) != std::string_view::npos) return true;
  }
  return false;
}

// Libraries of the system: everything the program did not bring along.
bool IsSystemBinary(std::string_view binary) {
  for (std::string_view folder : {"/lib/", "/lib32/", "/lib64/", "/usr/lib/", "/usr/lib32/", "/usr/lib64/",
                                  "/usr/libexec/"}) {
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
    Dwarf_Attribute* link = dwarf_attr(&current, DW_AT_abstract_origin, &attribute);
    if (link == nullptr) link = dwarf_attr(&current, DW_AT_specification, &attribute);
    if (link == nullptr || dwarf_formref_die(link, &next) == nullptr) break;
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
  dwarf_formudata(dwarf_attr(type, DW_AT_decl_line, &attribute), &line);
  return "{lambda at line " + std::to_string(line) + "}";
}

// A plain DWARF name with the namespaces, classes and function around its
// declaration (a class declared inside a function, as a lambda's is).
std::string Qualified(Dwarf_Die* declaration, std::string name) {
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes_die(declaration, &scopes);
  for (int i = 1; i < count; ++i) {  // scopes[0] is the declaration itself
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_subprogram) {  // qualified in its turn
      name = FunctionName(&scopes[i]) + "::" + name;
      break;
    }
    if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
        tag != DW_TAG_union_type) {
      continue;
    }
    const char* scope = dwarf_diename(&scopes[i]);
    name = (scope ? std::string(scope) : tag == DW_TAG_namespace ? "(anonymous namespace)" : UnnamedType(&scopes[i])) +
           "::" + name;
  }
  std::free(scopes);
  return name;
}

bool HasLinkageName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, name, &attribute) != nullptr) return true;
  }
  return false;
}

// The linkage name of a function or inlined call, demangled; without one, its
// plain name qualified by the scopes it is declared in.
std::string FunctionName(Dwarf_Die* die) {
  Dwarf_Attribute attribute;
  for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, name, &attribute))) return Demangle(linkage);
  }
  Dwarf_Die declaration = Declaration(die);
  const char* plain = dwarf_diename(&declaration);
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
  if (files && dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attribute), &value) == 0) {
    if (const char* file = dwarf_filesrc(files, value, nullptr, nullptr)) position.file = file;
  }
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attribute), &value) == 0) {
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
    while (dwarf_get_units(dwarf, unit, &unit, nullptr, nullptr, &die, nullptr) == 0) {
      Dwarf_Addr base = 0, low = 0, high = 0;
      for (ptrdiff_t at = 0; (at = dwarf_ranges(&die, at, &base, &low, &high)) > 0;) {
        ranges_.push_back({low, high, dwarf_dieoffset(&die)});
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
      if (address < after->high) return dwarf_offdie(dwarf_, after->unit, &unit) != nullptr;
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
  if (dwarf_child(parent, &child) != 0) return false;
  do {
    switch (dwarf_tag(&child)) {
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_lexical_block:
        if (dwarf_haspc(&child, address) == 1) {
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
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

bool InnermostScope(Dwarf_Die* unit, Dwarf_Addr address, Dwarf_Die& innermost) {
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes(unit, address, &scopes);
  if (count > 0 && dwarf_tag(&scopes[0]) != DW_TAG_compile_unit) innermost = scopes[0];
  std::free(scopes);
  if (count > 0 && dwarf_tag(&innermost) != DW_TAG_compile_unit) return true;
  return FindInnermostCode(unit, address, innermost);
}

// The compilation unit at `address` and the bias of the module's DWARF.
bool FindUnit(Dwfl_Module* module, std::uintptr_t address, std::unordered_map<Dwfl_Module*, UnitIndex>& indexes,
              Dwarf_Die& unit, Dwarf_Addr& bias) {
  if (Dwarf_Die* found = dwfl_module_addrdie(module, address, &bias)) {
    unit = *found;
    return true;
  }
  Dwarf* dwarf = dwfl_module_getdwarf(module, &bias);
  if (dwarf == nullptr) return false;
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
  if (Dwarf_Line* line = dwarf_getsrc_die(unit, address - bias)) {
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) at.file = file;
    dwarf_lineno(line, &at.line);
  }
  Dwarf_Files* files = nullptr;
  std::size_t file_count = 0;
  if (dwarf_getsrcfiles(unit, &files, &file_count) != 0) files = nullptr;
  // dwarf_getscopes finds the innermost scope at the address, but continues from an
  // inlined call into the scopes of its abstract definition; the scopes that
  // physically hold that DIE are the chain of calls wanted here.
  Dwarf_Die innermost = *unit;
  if (!InnermostScope(unit, address - bias, innermost)) return frames;
  Dwarf_Die* scopes = nullptr;
  const int scope_count = dwarf_getscopes_die(&innermost, &scopes);
  for (int i = 0; i < scope_count; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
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
  std::free(scopes);
  return frames;
}

Frame UnknownFrame() {
  Frame frame;
  frame.function = "??";
  return frame;
}

class Symbolizer {
 public:
  Symbolizer() : session_(dwfl_begin(&kCallbacks)) { ReadModules(); }

  const std::vector<Frame>& Lookup(std::uintptr_t address) {
    std::lock_guard lock(mutex_);
    auto [entry, inserted] = cache_.try_emplace(address);
    if (inserted) entry->second = Resolve(address);
    return entry->second;
  }

 private:
  static constexpr Dwfl_Callbacks kCallbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_build_id_find_debuginfo,  // local build-id folders only
      .section_address = dwfl_offline_section_address,
      .debuginfo_path = nullptr,
  };

  // The binaries mapped now; called again when an address lies in none of them
  // (a library loaded since).
  void ReadModules() {
    if (session_ == nullptr) return;
    dwfl_report_begin(session_);
    dwfl_linux_proc_report(session_, getpid());
    dwfl_report_end(session_, nullptr, nullptr);
  }

  Dwfl_Module* ModuleAt(std::uintptr_t address) {
    if (session_ == nullptr) return nullptr;
    Dwfl_Module* module = dwfl_addrmodule(session_, address);
    if (module == nullptr) {
      ReadModules();
      module = dwfl_addrmodule(session_, address);
    }
    return module;
  }

  std::vector<Frame> Resolve(std::uintptr_t address) {
    Dwfl_Module* module = ModuleAt(address);
    if (module == nullptr) return {UnknownFrame()};
    Dwarf_Addr start = 0;
    const char* name = dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    const std::string binary = name ? name : "";

    std::vector<Frame> frames;
    bool plain_name = false;
    if (!IsSystemBinary(binary)) frames = SourceFrames(module, address, unit_indexes_, plain_name);
    if (frames.empty()) frames.emplace_back();
    if (frames.back().function.empty() || plain_name) {
      GElf_Off offset = 0;
      GElf_Sym symbol;
      const char* symbol_name = dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
      if (symbol_name != nullptr) frames.back().function = Demangle(symbol_name);
    }
    // Code no symbol covers (padding, local helpers without a size) belongs to
    // whatever lies below it: inside a statically linked sanitizer runtime, to it.
    const bool in_runtime_gap =
        frames.back().function.empty() && IsSanitizerFunction(Demangle(FunctionBelow(module, address)));
    for (Frame& frame : frames) {
      if (frame.function.empty()) frame.function = "??";
      frame.binary = binary;
      frame.offset = address - start;
      frame.program_code = !IsSystemBinary(binary) && !IsSanitizerRuntime(frame) && !in_runtime_gap;
    }
    return frames;
  }

  // The name of the nearest function symbol at or below `address`, "" if none.
  std::string_view FunctionBelow(Dwfl_Module* module, std::uintptr_t address) {
    auto [entry, inserted] = function_symbols_.try_emplace(module);
    std::vector<std::pair<GElf_Addr, const char*>>& symbols = entry->second;
    if (inserted) {
      const int count = dwfl_module_getsymtab(module);
      for (int i = 0; i < count; ++i) {
        GElf_Sym symbol;
        GElf_Addr value = 0;
        const char* name = dwfl_module_getsym_info(module, i, &symbol, &value, nullptr, nullptr, nullptr);
        if (name != nullptr && GELF_ST_TYPE(symbol.st_info) == STT_FUNC && value != 0) symbols.emplace_back(value, name);
      }
      std::sort(symbols.begin(), symbols.end());
    }
    const auto after = std::upper_bound(symbols.begin(), symbols.end(), std::make_pair(GElf_Addr{address}, "\xff"),
                                        [](const auto& a, const auto& b) { return a.first < b.first; });
    return after == symbols.begin() ? std::string_view() : std::string_view(std::prev(after)->second);
  }

  std::mutex mutex_;
  Dwfl* session_;
  // Node-based: references handed out stay valid as the table grows.
  std::unordered_map<std::uintptr_t, std::vector<Frame>> cache_;
  std::unordered_map<Dwfl_Module*, UnitIndex> unit_indexes_;
  // Function symbols by address, read on the first address no symbol covers.
  std::unordered_map<Dwfl_Module*, std::vector<std::pair<GElf_Addr, const char*>>> function_symbols_;
};

}  // namespace

const std::vector<Frame>& Symbolize(std::uintptr_t address) {
  // Never destroyed: a check may run from an exit handler, after static destructors.
  static Symbolizer& symbolizer = *new Symbolizer;
  return symbolizer.Lookup(address);
}

bool IsSanitizerRuntime(const Frame& frame) {
  return IsSanitizerFunction(frame.function) || IsSanitizerBinary(frame.binary);
}

}  // namespace leakcheck::internal
