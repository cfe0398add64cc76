// base/unwinding.h: exceptions that end a piece of work on purpose, and how a layer
// that turns exceptions into error values lets them pass.
//
// A test runner stops a test by unwinding its thread with an exception of its own,
// and a thread that is cancelled or calls pthread_exit unwinds with one of the C
// library's. Neither is a failure of the code it passes through: a layer that
// catches everything must let both go on, or the test that should stop goes on
// with an error value instead (and the C library ends the process when its
// unwinding is swallowed).
//
//   try {
//     tree = Encode(v);  // may call a hook that stops the test
//   } catch (...) {
//     base::RethrowUnwinding();
//     return {{}, base::Error::New("json: cannot encode T")};
//   }
//
// A runner derives its exception types from Unwinding (and from nothing in std, so
// that `catch (const std::exception&)` lets them through as well).
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace hushval::base {

class Unwinding {
 protected:
  Unwinding() = default;
  Unwinding(const Unwinding&) = default;
  Unwinding& operator=(const Unwinding&) = default;
  ~Unwinding() = default;
};

// Call inside a catch block: rethrows the exception being handled when it is an
// Unwinding or the C library's thread unwinding; returns otherwise.
inline void RethrowUnwinding() {
  try {
    throw;
  } catch (const Unwinding&) {
    throw;
#if defined(__GLIBCXX__)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {  // NOLINT(bugprone-empty-catch): anything else is the caller's to handle
  }
}

}  // namespace hushval::base

namespace base = hushval::base;
