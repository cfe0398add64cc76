/*
 * Checks descriptor ownership against the kernel: a case keeps the raw number aside and asks fcntl
 * whether it is still open once the base::Fd holding it was destroyed, moved over, reset or
 * released. The cases for AboveStandardStreams and OpenPipe also run with descriptor 0 freed, so
 * that the kernel hands out a low number first. Some steps change state of the whole process
 * (standard input, the descriptor limit), hence the restore in WithStdinClosed and the child
 * process for the limit.
 */
#include "base/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace {

// A number no descriptor of this process has.
constexpr int kNeverOpened = 1 << 20;

// F_GETFD fails for a number that is not open. A closed number that a later open reused counts as
// open again.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, ClosesWhatItHoldsOnceAndOnlyThat) {
  const int raw = OpenNull();
  ASSERT_GE(raw, 0);
  {
    const base::Fd fd(raw);
    EXPECT_TRUE(fd);
    EXPECT_EQ(fd.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  // Any negative number means none and reads back as -1, -9 included.
  for (int none : {-1, -9}) {
    const base::Fd fd(none);
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.Get(), -1);
  }
  EXPECT_FALSE(base::Fd());
}

TEST(Fd, ReleaseGivesTheDescriptorUp) {
  base::Fd fd(OpenNull());
  const int raw = fd.Release();
  EXPECT_FALSE(fd);
  // Would close `raw` if `fd` still held it after Release.
  fd = base::Fd();
  EXPECT_TRUE(IsOpen(raw));
  close(raw);
}

TEST(Fd, MovesAndResetsCloseTheDescriptorReplaced) {
  base::Fd first(OpenNull());
  base::Fd second(OpenNull());
  const int first_raw = first.Get(), second_raw = second.Get();

  base::Fd moved(std::move(first));
  EXPECT_FALSE(first);  // a moved-from Fd holds none
  EXPECT_EQ(moved.Get(), first_raw);

  moved = std::move(second);
  EXPECT_FALSE(IsOpen(first_raw));
  EXPECT_EQ(moved.Get(), second_raw);

  // A move assignment that closed its own descriptor before taking the source's would lose it
  // here.
  auto& self = moved;
  moved = std::move(self);
  EXPECT_TRUE(IsOpen(second_raw));

  // Opened while second_raw is still open, so the two numbers differ; after a close the kernel
  // could hand out the same one.
  const int third_raw = OpenNull();
  moved.Reset(third_raw);
  EXPECT_FALSE(IsOpen(second_raw));
  EXPECT_EQ(moved.Get(), third_raw);
  moved.Reset();
  EXPECT_FALSE(IsOpen(third_raw));
  EXPECT_FALSE(moved);
}

TEST(Fd, ClosingKeepsErrnoAndCloseReportsAFailure) {
  errno = ENOSPC;
  { base::Fd fd(OpenNull()); }
  EXPECT_EQ(errno, ENOSPC) << "after a close that succeeded";
  { base::Fd fd(kNeverOpened); }
  EXPECT_EQ(errno, ENOSPC) << "after a close that failed";

  base::Fd good(OpenNull());
  EXPECT_FALSE(good.Close());
  EXPECT_FALSE(good);
  EXPECT_FALSE(good.Close()) << "closing an empty Fd";

  base::Fd bad(kNeverOpened);
  const base::Error err = bad.Close();
  EXPECT_EQ(err.Message(), std::string("close: ") + std::strerror(EBADF));
  EXPECT_FALSE(bad);
}

// Runs `body` with standard input closed, so that the next descriptor opened is 0.
template <class Body>
void WithStdinClosed(Body body) {
  // The copy gets a number of at least 3, leaving 0 to 2 alone; -1 when standard input was closed
  // already, and then there is nothing to restore.
  const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  close(STDIN_FILENO);
  // A failed ASSERT inside the lambda returns from the lambda only, so the restore below still
  // runs.
  body();
  if (saved >= 0) {
    dup2(saved, STDIN_FILENO);
    close(saved);
  }
}

TEST(Fd, AboveStandardStreamsMovesOnlyTheLowNumbers) {
  const int raw = OpenNull();
  const base::Fd high = base::AboveStandardStreams(base::Fd(raw));
  EXPECT_EQ(high.Get(), raw) << "a number above 2 stays";
  EXPECT_FALSE(base::AboveStandardStreams(base::Fd()));

  WithStdinClosed([] {
    const int zero = OpenNull();
    ASSERT_EQ(zero, STDIN_FILENO);
    const base::Fd moved = base::AboveStandardStreams(base::Fd(zero));
    EXPECT_GT(moved.Get(), STDERR_FILENO);
    EXPECT_FALSE(IsOpen(STDIN_FILENO)) << "the low number is given back";
    EXPECT_TRUE(fcntl(moved.Get(), F_GETFD) & FD_CLOEXEC);
  });
}

TEST(Fd, PipeEndsAreAboveTheStandardStreamsAndCloseOnExec) {
  WithStdinClosed([] {
    auto [pipe, err] = base::OpenPipe(O_NONBLOCK);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(IsOpen(STDIN_FILENO));
    for (const base::Fd* end : {&pipe.read, &pipe.write}) {
      EXPECT_GT(end->Get(), STDERR_FILENO);
      EXPECT_TRUE(fcntl(end->Get(), F_GETFD) & FD_CLOEXEC);
      EXPECT_TRUE(fcntl(end->Get(), F_GETFL) & O_NONBLOCK);
    }
    char byte = 0;
    // The write end is open, so without O_NONBLOCK this read would hang.
    EXPECT_EQ(read(pipe.read.Get(), &byte, 1), -1) << "empty, and not blocking";
    ASSERT_EQ(write(pipe.write.Get(), "x", 1), 1);
    ASSERT_EQ(read(pipe.read.Get(), &byte, 1), 1);
    EXPECT_EQ(byte, 'x');
  });
}

// In a child: exits 0 when OpenPipe, with no descriptor left to the process, says
// so with the system's reason.
[[noreturn]] void OpenPipeWithNoDescriptorsLeft() {
  // New descriptors must be numbered below the limit, so 0 makes pipe fail with EMFILE.
  const rlimit none = {0, 0};
  setrlimit(RLIMIT_NOFILE, &none);
  auto [pipe, err] = base::OpenPipe();
  const bool reported = err && err.Message() == std::string("pipe: ") + std::strerror(EMFILE) && !pipe.read;
  std::_Exit(reported ? 0 : 1);
}

TEST(FdDeathTest, PipeFailsWithTheSystemsReason) {
  // The statement runs in a child, so the lowered limit never reaches the other tests.
  EXPECT_EXIT(OpenPipeWithNoDescriptorsLeft(), testing::ExitedWithCode(0), "");
}

}  // namespace
