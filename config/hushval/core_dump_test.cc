// A real core dump of a process that holds Strings has none of their texts: a
// child holds them, gcore dumps it, and the core's memory is searched.
//
// Built twice, like memory_scan_test.cc: with ignore_dump_advice.cc
// (HUSHVAL_DUMP_ADVICE_IGNORED set) every live text must be in the core.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "hushval/testing/holdings.h"
#include "hushval/testing/process_memory.h"

namespace {

using namespace hushval::testing;

constexpr bool kAdviceIgnored = HUSHVAL_DUMP_ADVICE_IGNORED;

// A core of this test's child is a few megabytes; a core this large means that
// something is dumped that should not be, and the disk is not to fill up.
constexpr rlim_t kLargestCore = rlim_t{1} << 30;

// A folder of its own under the test's temporary folder, removed with its files.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "hushval-core-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    for (const std::string& file : files_) unlink(file.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A child that holds every case of kHeldCases and a plain string with
// `plain_text`, until it is let go (or this process ends).
class Holder {
 public:
  explicit Holder(const ComputedText& plain_text) {
    auto [ready, ready_err] = base::OpenPipe();
    auto [release, release_err] = base::OpenPipe();
    if (ready_err || release_err) return;
    pid_ = fork();
    if (pid_ == 0) {
      ready.read.Reset();
      release.write.Reset();
      Hold(plain_text, ready.write.Get(), release.read.Get());
    }
    ready.write.Reset();
    release_ = std::move(release.write);
    char byte = 0;
    if (pid_ < 0 || read(ready.read.Get(), &byte, 1) != 1) pid_ = -1;
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    release_.Reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void Hold(const ComputedText& plain_text, int ready, int release) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Under Yama's ptrace scope 1 only an ancestor may attach; gcore is a sibling.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    {
      const Holdings held;
      std::string plain(plain_text.size(), '\0');
      plain_text.CopyTo(plain.data());
      char byte = 1;
      if (write(ready, &byte, 1) == 1) {
        while (read(release, &byte, 1) < 0 && errno == EINTR) {
        }
      }
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  base::Fd release_;  // the child ends when this closes
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Dumps process `pid` with gcore to `core`, gdb's output to `log`; true when the
// core was written.
bool Gcore(pid_t pid, const std::string& core, const std::string& log) {
  const std::string prefix = core.substr(0, core.rfind('.'));
  const std::string target = std::to_string(pid);
  const pid_t dumper = fork();
  if (dumper == 0) {
    const rlimit largest = {kLargestCore, kLargestCore};
    setrlimit(RLIMIT_FSIZE, &largest);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execlp("gcore", "gcore", "-o", prefix.c_str(), target.c_str(), static_cast<char*>(nullptr));
    std::perror("gcore");
    _exit(127);
  }
  int status = 0;
  if (dumper < 0 || waitpid(dumper, &status, 0) != dumper) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && access(core.c_str(), R_OK) == 0;
}

TEST(CoreDump, CoreOfAProcessHoldingStringsHasNoneOfTheirTexts) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty()) << "cannot make a folder under " << ::testing::TempDir();
  const std::vector<Needle> needles = Needles();
  std::vector<ComputedText> texts = TextsOf(needles);
  // A plain string's text: the core must have it, or it is no core of the child.
  const ComputedText plain_text(1'000'000, 64);
  texts.push_back(plain_text);

  const Holder holder(plain_text);
  ASSERT_GT(holder.pid(), 0) << "the child did not start";
  const std::string core = dir.File("core." + std::to_string(holder.pid()));
  const std::string log = dir.File("gcore.log");
  ASSERT_TRUE(Gcore(holder.pid(), core, log)) << "gcore failed:\n" << ReadAll(log);

  const std::vector<std::size_t> counts = CountInCore(core, texts);
  for (std::size_t k = 0; k < needles.size(); ++k) {
    EXPECT_EQ(counts[k], kAdviceIgnored ? needles[k].held->live_copies : 0)
        << needles[k].held->how << " (" << needles[k].part << ")";
  }
  EXPECT_EQ(counts.back(), 1) << "the plain string";
}

}  // namespace
