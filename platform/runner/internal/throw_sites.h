// runner/internal/throw_sites.h: where the exception being handled was thrown.
//
//   RecordThrowSites(true);  // for the run
//   try {
//     RunTheTest();
//   } catch (...) {
//     std::vector<std::uintptr_t> stack = ThrowSite();  // empty when not known
//   }
//
// This replaces the C++ runtime's throw entry (__cxa_throw), which every throw
// expression calls, the standard library's own included: while recording is on,
// it keeps the return addresses of the throwing thread's stack in a small ring of
// that thread's (no allocation, no lock), then hands over to the runtime's entry.
// ThrowSite, called in a catch block, gives the stack of the throw of the exception
// being handled, innermost frame first, found by the exception object's address;
// it is empty for an exception thrown while recording was off, on another thread
// (std::rethrow_exception), or so many throws ago that its entry was reused.
// Recording costs a stack walk per throw, a few microseconds.
//
// Under AddressSanitizer the sanitizer's own handling of a throw still runs.
//
// Internal to the runner.
#pragma once

#include <cstdint>
#include <vector>

namespace runner::internal {

void RecordThrowSites(bool on);

std::vector<std::uintptr_t> ThrowSite();

}  // namespace runner::internal
