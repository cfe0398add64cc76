// runner/internal/helpers.h: where a message is reported when functions are marked
// as helpers (T::Helper).
//
//   // In T::Helper: the return address into the function that called it.
//   helpers.push_back(CodeAddress(__builtin_return_address(0)));
//   // When a message is recorded at `where`:
//   const std::vector<std::uintptr_t> stack = ReturnAddresses();
//   Level levels[] = {{stack, helpers_of_the_test}, {creator_stack, helpers_of_its_parent}};
//   Position at = ReportedPosition(where, levels);
//
// The search follows the stack of the recording thread from the frame of `where`
// (the call that recorded the message) outwards, past every frame of a function
// marked as a helper, and reports the first frame that is not one. Reaching the top
// of a test (CallTestBody, below which only the runner's frames lie, or CallCleanup
// for a cleanup, whose next level is the stack of its Cleanup call) it goes on in
// the next level: the stack of the Run call that started the test, with the
// parent's helpers, and so on up to the top-level test, whose own function is
// reported when it is a helper too. Functions are told apart by name as the debug
// information gives them, so an inlined helper counts as well.
//
// Best effort: when the frame of `where` cannot be found on the stack (a frame the
// compiler removed with a tail call, a call whose line the debug information puts
// elsewhere, a stack deeper than kMaxFrames), `where` itself is reported, as
// without helpers.
//
// Internal to the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "runner/runner.h"

namespace runner::internal {

inline constexpr int kMaxFrames = 128;

// The return addresses of the calling thread's stack, innermost first, starting
// with the caller of ReturnAddresses. Allocates.
std::vector<std::uintptr_t> ReturnAddresses();

std::uintptr_t CodeAddress(const void* return_address);

struct Level {
  std::span<const std::uintptr_t> stack;    // return addresses, innermost first
  std::span<const std::uintptr_t> helpers;  // return addresses inside the functions marked
};

Position ReportedPosition(SourceLocation where, std::span<const Level> levels);

// Runs a test's function. Never inlined, so that it marks the top of every test's
// stack for the search.
void CallTestBody(const std::function<void(T&)>& fn, T& t);

// Runs a function given to T::Cleanup, marking the top of its stack in the same way.
// The search goes on in the stack of the Cleanup call, the next level.
void CallCleanup(const std::function<void()>& fn);

}  // namespace runner::internal
