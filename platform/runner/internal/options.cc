/*
 * Turns the runner's command line into an Options value and builds the help text. ParseOptions
 * walks the words once from the left, stops at the first that is not a flag, and keeps what
 * follows in rest. Both patterns are parsed into filters only after that walk, so when a flag is
 * repeated just its last value is checked. The first problem found ends the parse with an empty
 * Options and an error.
 */
#include "runner/internal/options.h"

#include <algorithm>
#include <optional>

#include "verb/verb.h"

namespace runner::internal {
namespace {

// A command-line word as it may be shown in a message: quoted when it holds
// anything but printable ASCII, so that no argument can write control characters
// to the terminal.
std::string Shown(std::string_view word) {
  const bool printable = std::all_of(word.begin(), word.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  return printable ? std::string(word) : verb::Quote(word);
}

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

}  // namespace

base::Result<Options> ParseOptions(std::span<const std::string> args) {
  Options options;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty word or a lone "-" counts as a non-flag too. The length test also guarantees that
    // arg[1] exists below.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the options
    if (arg == "--") {
      ++i;
      break;
    }
    // One dash or two mean the same: "-test.v" and "--test.v" both give "test.v". A third dash
    // stays in the name and is rejected.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {{}, Fail("bad flag syntax: " + Shown(arg))};

    std::optional<std::string_view> value;
    // The first "=" splits, so "-test.run=a=b" has the value "a=b". "-test.run=" has an empty
    // value, which still counts as given.
    if (const auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const std::string flag = Shown("-" + std::string(name));

    if (name == "h" || name == "help") {
      options.help = true;
    } else if (name == "test.v") {
      // A bare flag means true and never takes the next word: "-test.v false" turns verbose on and
      // leaves "false" in rest. Only a given value can fail to parse, so *value exists in the
      // error below.
      const std::optional<bool> on = value ? ParseBool(*value) : true;
      if (!on) return {{}, Fail(verb::Sprintf("invalid boolean value %q for flag %s", *value, flag))};
      options.verbose = *on;
    } else if (name == "test.run" || name == "test.list") {
      if (!value) {
        if (i + 1 == args.size()) return {{}, Fail("flag needs an argument: " + flag)};
        // The next word is taken whatever it looks like: "-test.run -test.v" makes "-test.v" the
        // pattern.
        value = args[++i];
      }
      (name == "test.run" ? options.run_pattern : options.list_pattern) = std::string(*value);
    } else {
      return {{}, Fail("flag provided but not defined: " + flag)};
    }
  }
  options.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  auto [filter, err] = NameFilter::Parse(options.run_pattern);
  if (err) {
    return {{}, Fail(verb::Sprintf("invalid value %q for flag -test.run: %s", options.run_pattern, err.Message()))};
  }
  options.filter = std::move(filter);
  auto [list, list_err] = NameFilter::ParseWhole(options.list_pattern);
  if (list_err) {
    return {{}, Fail(verb::Sprintf("invalid value %q for flag -test.list: %s", options.list_pattern, list_err.Message()))};
  }
  options.list = std::move(list);
  return {std::move(options), {}};
}

std::string Usage(std::string_view program, std::string_view package_path) {
  std::string text = "Usage of " + Shown(program);
  if (!package_path.empty()) text += " (tests of " + std::string(package_path) + ")";
  text +=
      ":\n"
      "  -test.list pattern\n"
      "        list the tests and examples whose names match pattern, an unanchored\n"
      "        regular expression, one a line, and run nothing\n"
      "  -test.run pattern\n"
      "        run only the tests, subtests and examples whose names match pattern:\n"
      "        an unanchored regular expression for each \"/\"-separated level of names\n"
      "  -test.v\n"
      "        verbose: report each test as it starts and ends, with its log\n"
      "  -h, -help\n"
      "        show this text\n";
  return text;
}

}  // namespace runner::internal
