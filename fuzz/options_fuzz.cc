// The runner's command line takes any argument vector: the option parser returns
// options or a one-line error that an argument cannot fill with control characters,
// and a run with those arguments ends in a verdict or in status 2, never in a crash.
//
// Input: the arguments after the program name, each ended by a NUL byte (the bytes
// after the last NUL form one more argument).
//
// The run prints its reports and usage text; start the fuzzer with -close_fd_mask=3
// to keep them off the terminal, and run a crash file without it to see the finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/options.h"
#include "runner/runner.h"
#include "verb/verb.h"

namespace {

[[noreturn]] void Fail(std::string_view what, const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args) shown += " " + verb::Quote(arg);
  std::fprintf(stderr, "%.*s\n  arguments:%s\n", static_cast<int>(what.size()), what.data(), shown.c_str());
  std::abort();
}

std::vector<std::string> Split(std::string_view bytes) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t nul = bytes.find('\0'); nul != std::string_view::npos; nul = bytes.find('\0', start)) {
    args.emplace_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  if (start < bytes.size()) args.emplace_back(bytes.substr(start));
  return args;
}

// Whether `text` is one line of printable text: well-formed UTF-8 (checked on the
// lead and continuation bytes) with no C0 or C1 control character and no DEL. Good
// enough to tell a quoted argument from a raw one.
bool Printable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) continue;
    const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || c > 0xf4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;  // C1 controls
    i += length - 1;
  }
  return true;
}

// A small suite that passes whatever is selected: a test with a subtest, and an
// example, so that -test.run has names at two levels to match.
void TestPasses(runner::T& t) {
  t.Run("sub", [](runner::T& t) { t.Logf("ran %s", t.Name()); });
}
void ExamplePrints() { std::printf("out\n"); }

constexpr runner::TestEntry kTests[] = {{"TestPasses", TestPasses}};
constexpr runner::ExampleEntry kExamples[] = {{"ExamplePrints", ExamplePrints, "out\n", false}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = Split({reinterpret_cast<const char*>(data), size});

  const auto [options, err] = runner::internal::ParseOptions(args);
  if (err) {
    if (err.Message().empty()) Fail("an option error without a message", args);
    if (!Printable(err.Message())) Fail("an option error with a control character or a bad byte", args);
  }

  std::vector<const char*> argv = {"options_fuzz"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  runner::Main m(argv, kTests, {}, {}, kExamples);
  const int code = m.Run();

  // The suite passes, so a run ends in 0; bad options in 2, and only then.
  const int want = err ? 2 : 0;
  if (code != want || m.exitCode != code) Fail(verb::Sprintf("the run ended with %d, want %d", code, want), args);
  return 0;
}
