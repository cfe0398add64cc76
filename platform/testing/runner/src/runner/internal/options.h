// runner/internal/options.h: the runner's command-line options.
//
//   auto [options, err] = ParseOptions({"-test.v", "-test.run=TestFmt/opaque"});
//   if (err) { /* err.Message() names the option; show it with Usage(...) */ }
//
// Options follow the usual single-dash flag syntax: "-name", "-name=value" or
// "-name value" (a bool takes no separate value), "--name" alike. Parsing stops at
// "--" or at the first argument that is not a flag; what follows is left alone, as
// the runner takes no arguments of its own. A flag given twice keeps its last
// value. Every value is checked here, patterns compiled included, so that a run
// never starts with an option it cannot honour.
//
// Internal to the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runner/internal/name_filter.h"

namespace runner::internal {

enum class Shuffle {
  kOff,
  kFromClock,  // "on": the runner picks the seed
  kSeed,       // a seed given on the command line
};

struct Options {
  bool verbose = false;                                         // -test.v
  bool short_mode = false;                                      // -test.short: runner::Short()
  std::string run_pattern;                                      // -test.run, as given
  NameFilter filter;                                            // -test.run, compiled
  std::string skip_pattern;                                     // -test.skip, as given
  NameFilter skip;                                              // -test.skip, compiled; excludes on a full match
  std::string list_pattern;                                     // -test.list, as given; empty: run as usual
  NameFilter list;                                              // -test.list, compiled as one level
  int count = 1;                                                // -test.count: runs of each test; 0 runs none
  bool failfast = false;                                        // -test.failfast
  Shuffle shuffle = Shuffle::kOff;                              // -test.shuffle
  std::int64_t shuffle_seed = 0;                                // with Shuffle::kSeed
  std::chrono::nanoseconds timeout = std::chrono::minutes(10);  // -test.timeout; 0: none
  std::vector<int> cpu;  // -test.cpu: one round of the tests per entry; empty: one
  // Accepted and checked for the drivers that pass them, with no effect of their
  // own: no test runs in parallel, and this runner runs no benchmarks.
  bool panic_on_exit0 = false;  // -test.paniconexit0
  int parallel = 1;             // -test.parallel
  std::string bench_pattern;    // -test.bench, as given; empty: no benchmarks
  NameFilter bench;             // -test.bench, compiled
  std::string benchtime;        // -test.benchtime, as given
  bool benchmem = false;        // -test.benchmem
  bool help = false;            // -h, -help: show usage and stop
};

// Reads `args`, the command line without the program name. The error is one line
// that names the offending option, ready to print above the usage text.
base::Result<Options> ParseOptions(std::span<const std::string> args);

// The usage text, several lines ending in a newline. `program` is shown as given;
// `package_path` may be empty.
std::string Usage(std::string_view program, std::string_view package_path);

}  // namespace runner::internal
