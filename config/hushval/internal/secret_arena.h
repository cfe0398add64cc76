// hushval/internal/secret_arena.h: the memory that String texts live in.
//
// Every slot lies in pages that the process excludes from core dumps
// (madvise(MADV_DONTDUMP)) and, where RLIMIT_MEMLOCK allows, locks against swap
// (mlock; when locking is refused the pages keep the dump exclusion). Texts of up
// to kLargestSlot bytes get slots of 16-byte size classes, cut end to end from a
// reservation of address space that becomes usable a chunk at a time, so a text
// costs its length rounded up to 16 bytes and no page of its own; a longer text
// gets a mapping of its own.
//
//   char* slot = AllocateSecret(size);    // size > 0; zeroed; throws std::bad_alloc
//   std::memcpy(slot, bytes, size);
//   ReleaseSecret(slot, size);            // wipes the bytes at once
//
// A released slot is wiped before anything else happens to it, and reservations
// are never unmapped, so no held byte goes back to the system; a text's own
// mapping is wiped before it is unmapped or kept (the last one released, up to
// 1 MiB, waits for the next text it fits).
//
// Thread-safe. Each thread keeps a few free slots of the small classes at hand,
// so that a short text takes no lock; the rest goes through one mutex. A slot may
// be released on another thread than the one that took it. After fork() the child
// has its own copy of the arena, excluded from its dumps as well; memory locks are
// not inherited, so the child locks its copy again. A fork while other threads use
// the arena leaves the child a working one: the fork handlers that see to it are
// installed when the program starts, so that no fork can begin before them.
#pragma once

#include <cstddef>

namespace hushval::internal {

inline constexpr std::size_t kSlotGrain = 16;
inline constexpr std::size_t kLargestSlot = 64 * 1024;
// Slots are cut from reservations of address space, which become usable (mapped
// and locked) a page at first, then kChunkBytes at a time, rounded up to whole pages.
inline constexpr std::size_t kReserveBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kChunkBytes = 16 * 1024;

// How far a reservation of `reserved` bytes, usable from its start, is made usable
// so that its first `needed` bytes can be used: kChunkBytes at a time, but always
// in whole pages of `page` bytes (mprotect and mlock take nothing less: on a
// machine with 64 KiB pages a step is a page), and never beyond the reservation.
std::size_t UsableFor(std::size_t needed, std::size_t reserved, std::size_t page);

// A zeroed slot of at least `size` bytes, `size` > 0, aligned to kSlotGrain.
// Throws std::bad_alloc when the system maps no more memory.
char* AllocateSecret(std::size_t size);

// Wipes the first `size` bytes of `slot` and takes the slot back; `size` is the
// one it was allocated with.
void ReleaseSecret(char* slot, std::size_t size) noexcept;

// What the arena holds, for benchmarks and tests.
struct ArenaUsage {
  std::size_t reserved_bytes;  // address space the arena holds
  std::size_t mapped_bytes;    // of that, the usable pages
  std::size_t locked_bytes;    // of those, the pages locked against swap
  std::size_t dumpable_bytes;  // of those, the pages the kernel refused to exclude from dumps
  std::size_t carved_bytes;    // bytes cut into slots so far (free or in use)
};
ArenaUsage Usage() noexcept;

}  // namespace hushval::internal
