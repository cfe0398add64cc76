// runner/internal/throw_sites.h: where the exception being handled was thrown.
//
//   RecordThrowSites(true);  // for the run
//   try {
//     RunTheTest();
//   } catch (...) {
//     ThrowStack stack = ThrowSite();  // no frames when not known
//   }
//
// This replaces the C++ runtime's throw entry (__cxa_throw), which every throw
// expression calls, the standard library's own included: while recording is on,
// it keeps the return addresses of the throwing thread's stack in a small ring of
// that thread's and in one shared by all threads (no allocation, no lock), then
// hands over to the runtime's entry. ThrowSite, called in a catch block, gives the
// stack of the throw of the exception being handled, innermost frame first, found
// by the exception object's address, which an exception_ptr keeps: an exception
// thrown on another thread and rethrown here (std::async, a thread pool) is found
// in the shared ring. It is empty for an exception thrown while recording was off,
// made without a throw (std::make_exception_ptr), or so many throws ago that its
// entries were reused. Recording costs a stack walk per throw, a few microseconds.
//
// Under AddressSanitizer the sanitizer's own handling of a throw still runs.
//
// Internal to the runner.
#pragma once

#include <cstdint>
#include <vector>

namespace runner::internal {

void RecordThrowSites(bool on);

struct ThrowStack {
  std::vector<std::uintptr_t> frames;  // return addresses, innermost first
  bool other_thread = false;           // thrown on another thread than the caller's
};

ThrowStack ThrowSite();

}  // namespace runner::internal
