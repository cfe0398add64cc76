// Linked into a test program in place of the C library's madvise: MADV_DONTDUMP
// succeeds and does nothing, as on a kernel that ignores it, so the program's
// String texts are dumped like any other memory. Other advice goes to the kernel.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

extern "C" int madvise(void* address, std::size_t length, int advice) noexcept {
  if (advice == MADV_DONTDUMP) return 0;
  return static_cast<int>(syscall(SYS_madvise, address, length, advice));
}
