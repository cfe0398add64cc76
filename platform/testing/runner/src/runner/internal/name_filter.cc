/*
 * Turns a slash-separated pattern into one RE2 expression per name level and answers whether a
 * test or example name is selected or excluded by it. Parsing fills levels_, matched level by
 * level against test names, and whole_, matched against an example's name in one piece. An empty
 * pattern leaves both unset, which selects everything and excludes nothing. Matches are
 * unanchored, so A also matches BAD.
 */
#include "runner/internal/name_filter.h"

#include <re2/re2.h>

#include "runner/internal/names.h"
#include "verb/verb.h"

namespace runner::internal {

// Cuts at each slash outside brackets and parentheses: a/(b/c)/[/] gives a, (b/c) and [/]. An
// empty pattern has no levels, yet a/ has two, the last one empty.
std::vector<std::string> SplitPattern(std::string_view pattern) {
  std::vector<std::string> levels;
  if (pattern.empty()) return levels;
  int brackets = 0;     // depth of [...]; "/" inside a class is literal
  int parentheses = 0;  // depth of (...) outside classes
  std::size_t start = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    switch (pattern[i]) {
      case '[':
        ++brackets;
        break;
      case ']':
        if (brackets > 0) --brackets;  // a stray "]" is an ordinary character
        break;
      case '(':
        if (brackets == 0) ++parentheses;
        break;
      case ')':
        if (brackets == 0 && parentheses > 0) --parentheses;
        break;
      case '\\':
        ++i;  // the escaped character never splits
        break;
      case '/':
        if (brackets == 0 && parentheses == 0) {
          levels.emplace_back(pattern.substr(start, i - start));
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  levels.emplace_back(pattern.substr(start));
  return levels;
}

namespace {

RE2::Options ExpressionOptions() {
  RE2::Options options;
  options.set_log_errors(false);  // the caller reports the error its own way
  return options;
}

}  // namespace

base::Result<NameFilter> NameFilter::Parse(std::string_view pattern) {
  std::vector<std::string> levels = SplitPattern(pattern);
  for (std::string& level : levels) level = RewritePattern(level);
  auto [filter, err] = Compile(levels);
  if (err || levels.empty()) return {std::move(filter), err};
  std::string whole = levels.front();
  for (std::size_t i = 1; i < levels.size(); ++i) whole.append("/").append(levels[i]);
  filter.whole_ = std::make_shared<const RE2>(whole, ExpressionOptions());
  // Levels that compile alone can still fail once joined: RE2 rejects a group name used twice, as
  // when two levels name a group alike.
  if (!filter.whole_->ok()) return {{}, base::Error::New("as one expression: " + filter.whole_->error())};
  return {std::move(filter), {}};
}

// Slashes do not split here: the single level and whole_ share one expression, so a/b can match an
// example's name but no single component of a test's.
base::Result<NameFilter> NameFilter::ParseWhole(std::string_view pattern) {
  if (pattern.empty()) return {};
  auto [filter, err] = Compile({std::string(pattern)});
  if (!err) filter.whole_ = filter.levels_.front();
  return {std::move(filter), err};
}

base::Result<NameFilter> NameFilter::Compile(const std::vector<std::string>& levels) {
  NameFilter filter;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    auto expression = std::make_shared<const RE2>(levels[i], ExpressionOptions());
    if (!expression->ok()) {
      std::string where = levels.size() > 1 ? verb::Sprintf("level %d %q: ", i + 1, levels[i]) : "";
      return {{}, base::Error::New(where + expression->error())};
    }
    filter.levels_.push_back(std::move(expression));
  }
  return {std::move(filter), {}};
}

bool NameFilter::Selects(std::string_view full_name) const {
  std::size_t start = 0;
  for (const auto& level : levels_) {
    const std::size_t end = full_name.find('/', start);
    const std::string_view name = full_name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!RE2::PartialMatch(name, *level)) return false;
    // A parent counts as selected, since a deeper name may match the rest: A/B selects A and
    // A/B/x, but not A/C.
    if (end == std::string_view::npos) return true;  // fewer levels than the pattern
    start = end + 1;
  }
  return true;
}

// Unlike Selects, needs a match at every level of the pattern: A/B excludes A/B and A/B/x, but not
// A, which may have other children.
bool NameFilter::Excludes(std::string_view full_name) const {
  if (levels_.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    if (start > full_name.size()) return false;  // fewer levels than the pattern
    const std::size_t end = full_name.find('/', start);
    const std::string_view name = full_name.substr(start, end == std::string_view::npos ? end : end - start);
    if (!RE2::PartialMatch(name, *levels_[i])) return false;
    // One past the size marks a used-up name; a start equal to the size is a last empty component,
    // as in A/, and is still matched.
    start = end == std::string_view::npos ? full_name.size() + 1 : end + 1;
  }
  return true;
}

bool NameFilter::SelectsExample(std::string_view name) const {
  return whole_ == nullptr || RE2::PartialMatch(name, *whole_);
}

bool NameFilter::ExcludesExample(std::string_view name) const {
  return whole_ != nullptr && RE2::PartialMatch(name, *whole_);
}

bool NameFilter::SelectsTopLevel(std::string_view name) const {
  return levels_.empty() || RE2::PartialMatch(name, *levels_.front());
}

}  // namespace runner::internal
