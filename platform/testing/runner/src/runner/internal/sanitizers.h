// runner/internal/sanitizers.h: telling AddressSanitizer and ThreadSanitizer about
// switches between stacks, and nothing at all in other builds.
//
//   // on the old stack, right before the jump:
//   sanitizers::StartSwitch(&fake_stack, new_bottom, new_size);
//   sanitizers::SwitchFiber(new_fiber);
//   jump();
//   // first thing on the new stack:
//   sanitizers::FinishSwitch(nullptr, &old_bottom, &old_size);
//
// A ThreadSanitizer fiber is its idea of a context of execution: its own call
// stack, its own "inside a signal handler" state. Every function entered on one
// must return on the same one, which is why these are forced inline: a call
// between a switch and the jump must not count as a function of its own.
//
// Internal to the runner.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define RUNNER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define RUNNER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RUNNER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define RUNNER_TSAN 1
#endif
#endif

#if defined(RUNNER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(RUNNER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace runner::internal::sanitizers {

#define RUNNER_FORCE_INLINE [[gnu::always_inline]] inline

// ---- AddressSanitizer: which stack is in use ----

// Before leaving for the stack [bottom, bottom + size). `fake_stack` keeps this
// stack's state for its return; null when this stack is left for good.
RUNNER_FORCE_INLINE void StartSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                                     [[maybe_unused]] std::size_t size) {
#if defined(RUNNER_ASAN)
  __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}

// On arrival: `fake_stack` is what StartSwitch kept when this stack was left (null
// on a first arrival); the stack just left is described into old_bottom and
// old_size when they are not null.
RUNNER_FORCE_INLINE void FinishSwitch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** old_bottom,
                                      [[maybe_unused]] std::size_t* old_size) {
#if defined(RUNNER_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
#endif
}

// ---- ThreadSanitizer: which fiber runs ----

struct FiberNote {
  void* fiber = nullptr;
};

RUNNER_FORCE_INLINE FiberNote CurrentFiber() {
#if defined(RUNNER_TSAN)
  return {__tsan_get_current_fiber()};
#else
  return {};
#endif
}

RUNNER_FORCE_INLINE FiberNote NewFiber() {
#if defined(RUNNER_TSAN)
  return {__tsan_create_fiber(0)};
#else
  return {};
#endif
}

// Right before the jump. The switch orders everything before it on the old fiber
// before everything after it on the new one.
RUNNER_FORCE_INLINE void SwitchFiber([[maybe_unused]] FiberNote to) {
#if defined(RUNNER_TSAN)
  __tsan_switch_to_fiber(to.fiber, 0);
#endif
}

RUNNER_FORCE_INLINE void DestroyFiber([[maybe_unused]] FiberNote fiber) {
#if defined(RUNNER_TSAN)
  __tsan_destroy_fiber(fiber.fiber);
#endif
}

#undef RUNNER_FORCE_INLINE

}  // namespace runner::internal::sanitizers
