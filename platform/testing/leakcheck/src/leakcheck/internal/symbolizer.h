// leakcheck/internal/symbolizer.h: code addresses to functions and source lines.
//
//   for (const leakcheck::Frame& frame : Symbolize(return_address - 1)) ...
//
// The program's binaries are read with their debug information (inlined calls and
// file:line included), system libraries by their symbol tables; names are
// demangled. Each address is resolved once per process. Where the symbol library
// cannot be loaded or runs out of memory, frames give the binary and the offset
// (and an exported function's name): never a crash, never an exit.
// symbolizer_elf.cc implements it for ELF with elfutils' libdw.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "leakcheck/threads.h"

namespace leakcheck::internal {

// Reserves what symbolizing needs beyond the symbol library itself (a stack of its
// own), while the process has memory to spare. Symbolize does it on first use.
void PrepareSymbolizer();

// The frames at one code address: the innermost inlined call first, the function
// that holds them last; never empty. `address` must lie inside the instruction (a
// return address minus one). The reference stays valid for the life of the process.
// Thread-safe.
const std::vector<Frame>& Symbolize(std::uintptr_t address);

// Whether `address` lies inside a function that its binary exports: one the
// dynamic loader lists, which other binaries can call or take the address of.
bool InExportedFunction(std::uintptr_t address);

// Code of a sanitizer runtime: its functions (by name) or its shared libraries.
bool IsSanitizerRuntime(const Frame& frame);

}  // namespace leakcheck::internal
