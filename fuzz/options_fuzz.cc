// The runner's command line takes any argument vector. Only the parser runs: a run
// stops on inputs that are valid (-test.timeout=1ns ends the program, a count near
// 2^31 takes hours), which a fuzzer must not take for findings. For every vector:
//
// - an error has a message, one line of printable text, which no argument can fill
//   with control characters; the usage text, given any program name, has none;
// - parsing is deterministic: the same vector gives the same options or error;
// - the options hold what they claim (a count and a timeout that are not negative),
//   and written back out as a command line they parse to the same options;
// - the name filters keep their contract on any names (each argument taken as
//   one): -test.run selects a subtest only with its parent, -test.skip excludes
//   whatever is below an excluded name, and a name of one level is a test and an
//   example alike.
//
// Input: the arguments, each ended by a NUL byte (the bytes after the last NUL
// form one more argument).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/duration.h"
#include "runner/internal/options.h"
#include "verb/verb.h"

namespace {

using runner::internal::Options;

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

// Whether `text` is printable: well-formed UTF-8 (checked on the lead and
// continuation bytes) with no C0 or C1 control character and no DEL, but for
// `allowed`. Good enough to tell a quoted argument from a raw one.
bool Printable(std::string_view text, char allowed = 0x7f) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == static_cast<unsigned char>(allowed)) continue;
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

// The fields a command line sets, as text, for comparing two parses.
std::string Describe(const Options& o) {
  std::string text = verb::Sprintf("v=%t run=%q skip=%q list=%q count=%d failfast=%t shuffle=%d/%d timeout=%d help=%t",
                                   o.verbose, o.run_pattern, o.skip_pattern, o.list_pattern, o.count, o.failfast,
                                   static_cast<int>(o.shuffle), o.shuffle_seed,
                                   static_cast<std::int64_t>(o.timeout.count()), o.help);
  text += verb::Sprintf(" short=%t paniconexit0=%t parallel=%d bench=%q benchtime=%q benchmem=%t cpu=", o.short_mode,
                        o.panic_on_exit0, o.parallel, o.bench_pattern, o.benchtime, o.benchmem);
  for (int cpu : o.cpu) text += std::to_string(cpu) + ",";
  return text;
}

// The options as a command line of one "-name=value" a flag.
std::vector<std::string> Written(const Options& o) {
  const auto flag = [](std::string_view name, bool on) { return std::string(name) + (on ? "=true" : "=false"); };
  std::vector<std::string> args = {
      flag("-test.v", o.verbose),
      "-test.run=" + o.run_pattern,
      "-test.skip=" + o.skip_pattern,
      "-test.list=" + o.list_pattern,
      "-test.count=" + std::to_string(o.count),
      flag("-test.failfast", o.failfast),
      "-test.timeout=" + runner::internal::FormatDuration(o.timeout),
      flag("-test.short", o.short_mode),
      flag("-test.paniconexit0", o.panic_on_exit0),
      "-test.parallel=" + std::to_string(o.parallel),
      "-test.bench=" + o.bench_pattern,
      flag("-test.benchmem", o.benchmem),
  };
  if (!o.benchtime.empty()) args.push_back("-test.benchtime=" + o.benchtime);
  std::string cpus;
  for (int cpu : o.cpu) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
  args.push_back("-test.cpu=" + cpus);
  switch (o.shuffle) {
    case runner::internal::Shuffle::kOff:
      args.push_back("-test.shuffle=off");
      break;
    case runner::internal::Shuffle::kFromClock:
      args.push_back("-test.shuffle=on");
      break;
    case runner::internal::Shuffle::kSeed:
      args.push_back("-test.shuffle=" + std::to_string(o.shuffle_seed));
      break;
  }
  if (o.help) args.push_back("-h");
  return args;
}

void CheckFilters(const Options& o, const std::vector<std::string>& args) {
  // An example is matched by the whole pattern, a top-level test by its first
  // level: with a pattern of one level the two agree.
  const bool run_one_level = runner::internal::SplitPattern(o.run_pattern).size() <= 1;
  const bool skip_one_level = runner::internal::SplitPattern(o.skip_pattern).size() <= 1;
  for (const std::string& name : args) {
    if (name.find('/') == std::string::npos) {
      if (run_one_level && o.filter.Selects(name) != o.filter.SelectsExample(name)) {
        Fail("-test.run: a test and an example differ", args);
      }
      if (skip_one_level && o.skip.Excludes(name) != o.skip.ExcludesExample(name)) {
        Fail("-test.skip: a test and an example differ", args);
      }
      continue;
    }
    const std::string parent = name.substr(0, name.find_last_of('/'));
    if (o.filter.Selects(name) && !o.filter.Selects(parent))
      Fail("-test.run selects a subtest without its parent", args);
    if (o.skip.Excludes(parent) && !o.skip.Excludes(name)) Fail("-test.skip keeps a name below an excluded one", args);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = Split({reinterpret_cast<const char*>(data), size});

  const auto [options, err] = runner::internal::ParseOptions(args);
  const auto [again, again_err] = runner::internal::ParseOptions(args);
  if (err != again_err || (!err && Describe(options) != Describe(again))) Fail("two parses differ", args);
  if (!args.empty() && !Printable(runner::internal::Usage(args.front(), "pkg"), '\n')) {
    Fail("the usage text holds a control character or a bad byte", args);
  }
  if (err) {
    if (err.Message().empty()) Fail("an option error without a message", args);
    if (!Printable(err.Message())) Fail("an option error with a control character or a bad byte", args);
    return 0;
  }

  if (options.count < 0 || options.timeout.count() < 0) Fail("a negative count or timeout", args);
  const std::vector<std::string> written = Written(options);
  const auto [back, back_err] = runner::internal::ParseOptions(written);
  if (back_err) Fail("the options written out do not parse: " + back_err.Message(), args);
  if (Describe(back) != Describe(options)) Fail("the options written out parse to others: " + Describe(back), args);
  CheckFilters(options, args);
  return 0;
}
