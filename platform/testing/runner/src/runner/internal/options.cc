/*
 * Turns the command line into an Options value, or into one error that names the option at fault.
 * ParseOptions splits each argument into name and value and looks the name up in kFlags; a bool
 * flag is then stored through its member pointer, and other flags pass their value to a setter
 * that checks and stores it. Usage prints from the same table, so a flag added there is both
 * parsed and documented. Text taken from arguments is escaped before it enters a message.
 */
#include "runner/internal/options.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "runner/internal/duration.h"
#include "verb/verb.h"

namespace runner::internal {
namespace {

// A command-line word as it may be shown in a message: quoted when it holds
// anything but printable ASCII, so that no argument can write control characters
// to the terminal.
std::string Shown(std::string_view word) {
  // Holds whether char is signed or not: a byte from 0x80 up fails the first comparison as a
  // negative number or the second as a large one.
  const bool printable = std::all_of(word.begin(), word.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return printable ? std::string(word) : verb::Quote(word);
}

// A message that may quote parts of an argument: every byte but printable ASCII
// escaped, for the same reason (a lone byte 0x9b, or U+009B, is a control too).
std::string Printable(std::string_view message) {
  std::string out;
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f) {
      // The byte is widened from unsigned char, so 0x9b comes out as "\x9b".
      out += verb::Sprintf("\\x%02x", static_cast<unsigned>(byte));
    } else {
      out += c;
    }
  }
  return out;
}

// Accepts just these spellings, case included; "yes", "tRUE" and an empty value give nullopt,
// which ParseOptions reports as an error.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

base::Error Fail(std::string message) { return base::Error::New(std::move(message)); }

// A decimal integer, all of `text`, within [min, max].
template <class Int>
base::Result<Int> ParseInteger(std::string_view text, Int min, Int max, std::string_view what) {
  Int value{};
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Tells which end of the range was passed, since from_chars reports overflow and underflow with
  // the same code.
  const bool negative = !text.empty() && text.front() == '-';
  // Tested before the check for trailing text, so "99999999999z" read as an int is "too large"
  // rather than "not a whole number".
  if (ec == std::errc::result_out_of_range)
    return {{}, Fail(negative ? "less than " + std::to_string(min) : "too large")};
  // from_chars stops at the first character it can't use and still succeeds, so "5s" is caught by
  // `stop != end`. It skips no blanks and takes no leading "+", so " 5" and "+5" are refused too.
  if (text.empty() || ec != std::errc() || stop != end) return {{}, Fail("not " + std::string(what))};
  if (value < min) return {{}, Fail("less than " + std::to_string(min))};
  if (value > max) return {{}, Fail("too large")};
  return {value, {}};
}

// Sets one value-taking option; the error says what is wrong with the value and
// is prefixed by the caller with the value and the flag's name.
using Setter = base::Error (*)(Options&, std::string_view);

// The filter is stored even when the pattern is bad; that does no harm because ParseOptions
// returns a fresh Options with the error. The other setters that store before returning `err` rely
// on the same thing.
base::Error SetRun(Options& o, std::string_view v) {
  o.run_pattern = v;
  auto [filter, err] = NameFilter::Parse(v);
  o.filter = std::move(filter);
  return err;
}

base::Error SetSkip(Options& o, std::string_view v) {
  o.skip_pattern = v;
  auto [filter, err] = NameFilter::Parse(v);
  o.skip = std::move(filter);
  return err;
}

// Uses ParseWhole rather than Parse, so a "/" in the pattern is part of the one expression and
// does not start a second level.
base::Error SetList(Options& o, std::string_view v) {
  o.list_pattern = v;
  auto [filter, err] = NameFilter::ParseWhole(v);
  o.list = std::move(filter);
  return err;
}

base::Error SetCount(Options& o, std::string_view v) {
  auto [count, err] = ParseInteger<int>(v, 0, std::numeric_limits<int>::max(), "a whole number");
  o.count = count;
  return err;
}

// The two words are tried before the number. A negative seed is valid, and so is 0, which is why
// the mode is kept in `shuffle` instead of being read from the seed.
base::Error SetShuffle(Options& o, std::string_view v) {
  if (v == "off" || v == "on") {
    o.shuffle = v == "on" ? Shuffle::kFromClock : Shuffle::kOff;
    return {};
  }
  auto [seed, err] = ParseInteger<std::int64_t>(v, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max(), "a whole number");
  // Replaces the integer parser's message, which would not mention "on" and "off"; a seed outside
  // 64 bits gets this message as well.
  if (err) return Fail("want \"off\", \"on\" or a whole-number seed");
  o.shuffle = Shuffle::kSeed;
  o.shuffle_seed = seed;
  return {};
}

base::Error SetParallel(Options& o, std::string_view v) {
  auto [parallel, err] = ParseInteger<int>(v, 1, std::numeric_limits<int>::max(), "a whole number");
  o.parallel = parallel;
  return err;
}

base::Error SetBench(Options& o, std::string_view v) {
  o.bench_pattern = v;
  auto [filter, err] = NameFilter::Parse(v);
  o.bench = std::move(filter);
  return err;
}

// A duration ("1.5s") or a number of iterations ("100x"), either more than zero.
base::Error SetBenchtime(Options& o, std::string_view v) {
  o.benchtime = v;
  // The last character alone decides the form: "100x" is read as a count of 100, while "x" leaves
  // no digits and fails.
  if (v.ends_with('x')) {
    auto [count, err] = ParseInteger<std::int64_t>(v.substr(0, v.size() - 1), 1,
                                                   std::numeric_limits<std::int64_t>::max(), "a whole number");
    // The count is only checked; Options keeps the text as given.
    return err ? Fail("want a duration such as 1s or a count such as 100x") : base::Error();
  }
  auto [duration, err] = ParseDuration(v);
  if (err) return Fail("want a duration such as 1s or a count such as 100x");
  if (duration.count() == 0) return Fail("the duration must be more than zero");
  return {};
}

// A comma-separated list of whole numbers of at least 1; blanks around an entry and
// empty entries are ignored.
base::Error SetCpu(Options& o, std::string_view v) {
  // Cleared first so that a repeated flag replaces the earlier list instead of adding to it. " 1,
  // ,4," gives {1, 4}, and an empty value leaves the list empty.
  o.cpu.clear();
  while (true) {
    const std::size_t comma = v.find(',');
    // With no comma left, `comma` is npos and substr takes all that remains.
    std::string_view entry = v.substr(0, comma);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (!entry.empty()) {
      auto [cpu, err] = ParseInteger<int>(entry, 1, std::numeric_limits<int>::max(), "a whole number");
      if (err) return Fail(verb::Sprintf("%q is not a whole number of at least 1", entry));
      o.cpu.push_back(cpu);
    }
    // Tested after the entry is stored, so the last one is not lost; it also keeps `comma + 1`
    // from wrapping around at npos.
    if (comma == std::string_view::npos) return {};
    v.remove_prefix(comma + 1);
  }
}

base::Error SetTimeout(Options& o, std::string_view v) {
  auto [timeout, err] = ParseDuration(v);
  o.timeout = timeout;
  return err;
}

// Each row sets exactly one of `boolean` and `set`. ParseOptions tests `boolean` first and
// otherwise calls `set` without a null check, so a row with neither would crash.
struct Flag {
  std::string_view name;      // without the dash
  bool Options::*boolean;     // set for a bool flag, which takes no separate value
  Setter set;                 // set for a flag that takes a value
  std::string_view argument;  // the value's name in the usage text
  std::string_view help;      // its lines in the usage text, each ending in "\n"
};

// In the order of the usage text.
constexpr Flag kFlags[] = {
    {"test.bench", nullptr, SetBench, "pattern",
     "accepted for drivers that pass it: this runner runs no benchmarks, and says\n"
     "so when pattern selects none of the program's\n"},
    {"test.benchmem", &Options::benchmem, nullptr, "", "accepted; no benchmarks run\n"},
    {"test.benchtime", nullptr, SetBenchtime, "d|nx", "accepted; no benchmarks run (d a duration, n a count)\n"},
    {"test.count", nullptr, SetCount, "n", "run each test n times (default 1); examples run once\n"},
    {"test.cpu", nullptr, SetCpu, "list",
     "a comma-separated list of whole numbers: run the tests once for each (this\n"
     "runner sets no processor count, so the runs are alike)\n"},
    {"test.failfast", &Options::failfast, nullptr, "", "start no new test after the first failure\n"},
    {"test.list", nullptr, SetList, "pattern",
     "list the tests and examples whose names match pattern, an unanchored\n"
     "regular expression, one a line, and run nothing\n"},
    {"test.paniconexit0", &Options::panic_on_exit0, nullptr, "",
     "accepted for drivers that pass it: a test that ends the program is\n"
     "handled the same way with or without it\n"},
    {"test.parallel", nullptr, SetParallel, "n", "accepted (n at least 1); no test runs in parallel with another\n"},
    {"test.run", nullptr, SetRun, "pattern",
     "run only the tests, subtests and examples whose names match pattern:\n"
     "an unanchored regular expression for each \"/\"-separated level of names\n"},
    {"test.short", &Options::short_mode, nullptr, "",
     "tell long-running tests to shorten their run: runner::Short()\n"},
    {"test.shuffle", nullptr, SetShuffle, "off|on|seed",
     "run the top-level tests in a random order; \"on\" takes the seed from the\n"
     "clock; the seed is printed so that the order can be repeated\n"},
    {"test.skip", nullptr, SetSkip, "pattern",
     "skip the tests, subtests and examples whose names match pattern, level by\n"
     "level as for -test.run, in at least as many levels as pattern has\n"},
    {"test.timeout", nullptr, SetTimeout, "d",
     "end the run with a panic when it takes longer than d (default 10m; 0: no\n"
     "limit); d is a number with a unit, such as 200ms, 1.5s, 10m or 1h\n"},
    {"test.v", &Options::verbose, nullptr, "", "verbose: report each test as it starts and ends, with its log\n"},
};

// Names must match in full: "test.v" is found, but "v" and "test.verb" are not.
const Flag* FindFlag(std::string_view name) {
  for (const Flag& flag : kFlags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

}  // namespace

// Values are views into `args`, which is enough because the setters copy what they keep. On any
// error the partly filled options are dropped and an empty Options is returned.
base::Result<Options> ParseOptions(std::span<const std::string> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;  // the first non-flag ends the options
    // One or two dashes are removed; a third is left at the front of the name and refused just
    // below, as is "-=x", which has no name.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {{}, Fail("bad flag syntax: " + Shown(arg))};

    std::optional<std::string_view> value;
    // Splits at the first "=", so "-test.run=a=b" has the value "a=b". "-test.run=" has an empty
    // value, which is different from having none.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Shows the flag with a single dash, however many were typed, and without its value.
    const std::string shown_flag = Shown(std::string("-").append(name));

    if (name == "h" || name == "help") {
      options.help = true;
      continue;
    }
    const Flag* flag = FindFlag(name);
    if (flag == nullptr) return {{}, Fail("unknown option " + shown_flag)};
    if (flag->boolean != nullptr) {
      // A bool flag never looks at the next argument: in "-test.v false" the flag is set to true,
      // and "false" then ends the options as the first non-flag.
      const std::optional<bool> on = value ? ParseBool(*value) : true;
      if (!on) return {{}, Fail(verb::Sprintf("option %s takes true or false, not %q", shown_flag, *value))};
      // The arrow binds tighter than `.*`, so this writes the member of `options` that the table
      // row points to.
      options.*flag->boolean = *on;
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return {{}, Fail("option " + shown_flag + " needs a value")};
      // The next argument is taken whatever it looks like, so "-test.run -test.v" uses "-test.v"
      // as the pattern. Advancing `i` keeps it from being parsed again as a flag.
      value = args[++i];
    }
    if (base::Error err = flag->set(options, *value)) {
      // A setter's message may quote the value raw, so it is escaped here; the value itself is
      // quoted by %q.
      const std::string why = Printable(err.Message());
      return {{}, Fail(verb::Sprintf("bad value %q for option %s: %s", *value, shown_flag, why))};
    }
  }
  return {std::move(options), {}};
}

std::string Usage(std::string_view program, std::string_view package_path) {
  std::string text = "usage: " + Shown(program) + " [option ...]\n";
  if (!package_path.empty()) text += "runs the tests and examples of " + std::string(package_path) + "\n";
  text += "options:\n";
  // Prints the heading on its own line and indents each help line below it.
  const auto add = [&text](std::string_view heading, std::string_view help) {
    text += "  " + std::string(heading) + "\n";
    while (!help.empty()) {
      const std::size_t end = help.find('\n');
      text += "        " + std::string(help.substr(0, end)) + "\n";
      // Steps past the newline, or to the end when the last line has none, so that the loop ends.
      help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
    }
  };
  for (const Flag& flag : kFlags) {
    std::string heading = std::string("-").append(flag.name);
    // Bool flags have an empty `argument` and are shown by name alone.
    if (!flag.argument.empty()) heading.append(" ").append(flag.argument);
    add(heading, flag.help);
  }
  add("-h, -help", "show this text\n");
  return text;
}

}  // namespace runner::internal
