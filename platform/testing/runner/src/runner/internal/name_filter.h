// runner/internal/name_filter.h: which tests a -test.run pattern selects.
//
//   auto [filter, err] = NameFilter::Parse("TestFmt/opaque");
//   filter.Selects("TestFmt");              // true: its subtests may still match
//   filter.Selects("TestFmt/opaque/%s");    // true
//   filter.Selects("TestFmt/s/%s");         // false
//
// The pattern is split on every "/" outside [...] and (...) into one regular
// expression per level of names. A name is selected when each of its levels is an
// unanchored match of that level's expression. Levels beyond the pattern's are not
// checked, and a name with fewer levels than the pattern is selected, so that a
// parent runs and its subtests get the chance to match.
//
// For -test.skip the same filter excludes instead: a name is excluded when it has
// at least as many levels as the pattern and each of the pattern's levels matches,
// so that "-test.skip TestFmt/opaque" skips that subtest and everything below it
// but still runs TestFmt and its other subtests. An empty pattern excludes nothing.
//
// Each level is rewritten as names are (names.h) before it is compiled, so that
// "Names/two words" selects the subtest shown as "Names/two_words". A usage example
// has a name of one level and no subtests: the whole pattern, "/" included, is
// matched against it as one expression, so "-test.run /x" selects no example.
//
// Internal to the runner.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace runner::internal {

// The levels of `pattern`: split on each "/" that is not inside [...] or (...) and
// not escaped with a backslash. An empty pattern has no levels.
std::vector<std::string> SplitPattern(std::string_view pattern);

class NameFilter {
 public:
  // The filter that selects every name.
  NameFilter() = default;

  // Compiles each level of `pattern` with RE2; an error names the bad level.
  static base::Result<NameFilter> Parse(std::string_view pattern);

  // One level: the whole pattern, "/" included. For -test.list, which matches
  // top-level names only.
  static base::Result<NameFilter> ParseWhole(std::string_view pattern);

  // Whether the pattern was empty: the filter selects every name and excludes none.
  bool Empty() const { return levels_.empty(); }

  // Whether the test or subtest with this full name ("Parent/child") runs.
  bool Selects(std::string_view full_name) const;

  // Whether `name`, taken as one level, matches the first level; true when the
  // filter is empty.
  bool SelectsTopLevel(std::string_view name) const;

  // Whether the usage example with this name runs: the whole pattern matches it.
  bool SelectsExample(std::string_view name) const;

  // -test.skip: whether the test or subtest with this full name is excluded.
  bool Excludes(std::string_view full_name) const;

  // -test.skip: whether the usage example with this name is excluded: the whole
  // pattern matches it.
  bool ExcludesExample(std::string_view name) const;

 private:
  static base::Result<NameFilter> Compile(const std::vector<std::string>& levels);

  // Shared so that the filter stays copyable; the expressions are immutable.
  std::vector<std::shared_ptr<const re2::RE2>> levels_;
  std::shared_ptr<const re2::RE2> whole_;  // the levels joined by "/"; null when there are none
};

}  // namespace runner::internal
