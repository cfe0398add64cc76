/*
 * Turns failed checks into the text that the test handle records. JSONEq parses both inputs,
 * compares the values and, on a mismatch, passes their indented dumps through Diff; its message
 * then goes to Fail, which has Block lay it out under labels. Lines does the splitting for both
 * Block and Diff. No state is kept between calls.
 */
#include "assertion/assertion.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace assertion::internal {
namespace {

// Splits at each line break, so n breaks give n + 1 pieces: "a\n" yields "a" and "", and empty
// text yields one empty piece. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string_view BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Block(std::string_view message, std::string_view test_name, runner::Position where) {
  struct Row {
    std::string_view label;
    std::string content;
  };
  const Row rows[] = {
      {"Error Trace", verb::Sprintf("%s:%d", BaseName(where.file), where.line)},
      {"Error", std::string(message)},
      {"Test", std::string(test_name)},
  };
  std::size_t longest = 0;
  for (const Row& row : rows) longest = std::max(longest, row.label.size());

  // With "Error Trace" as the longest label (11 characters), 12 blanks stand in for label and
  // colon, so later lines of a content start in the same column as its first.
  const std::string continuation = "\n\t" + std::string(longest + 1, ' ') + "\t";
  std::string block;
  for (const Row& row : rows) {
    if (!block.empty()) block += '\n';
    block += '\t';
    block += row.label;
    block += ':';
    block.append(longest - row.label.size(), ' ');
    block += '\t';
    bool first = true;
    for (std::string_view line : Lines(row.content)) {
      if (!first) block += continuation;
      block += line;
      first = false;
    }
  }
  return block;
}

void Fail(runner::T& t, std::string_view message, runner::SourceLocation where) {
  t.Error("\n" + Block(message, t.Name(), t.Reported(where)), where);
}

std::string Diff(std::string_view expected, std::string_view actual) {
  if (expected == actual) return "";
  const auto a = Lines(expected);
  const auto b = Lines(actual);
  // Longest common subsequence of lines; reports are short, so quadratic is fine.
  std::vector<std::vector<int>> lcs(a.size() + 1, std::vector<int>(b.size() + 1, 0));
  // lcs[i][j] is the common length of the lines from a[i] and b[j] onwards. Filling from the end
  // has the entries it reads ready; the extra row and column stay 0 for an exhausted side.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out = verb::Sprintf("\n\nDiff:\n--- Expected\n+++ Actual\n@@ -1,%d +1,%d @@\n", a.size(), b.size());
  std::size_t i = 0, j = 0;
  // Walks forward along a longest match. On a tie the expected line goes first: "a\nb" against
  // "a\nc" gives " a", "-b", "+c".
  while (i < a.size() || j < b.size()) {
    if (i < a.size() && j < b.size() && a[i] == b[j]) {
      out += ' ';
      out += a[i++];
      ++j;
    } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
      out += '-';
      out += a[i++];
    } else {
      out += '+';
      out += b[j++];
    }
    out += '\n';
  }
  out.pop_back();  // the block's own line break follows
  return out;
}

}  // namespace assertion::internal

namespace assertion {
namespace {

// Parses without letting an exception escape; on failure, `error` says why.
bool ParseJSON(std::string_view text, nlohmann::json& value, std::string& error) {
  try {
    value = nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace

bool JSONEq(runner::T& t, std::string_view expected, std::string_view actual, runner::SourceLocation where) {
  nlohmann::json want, got;
  std::string error;
  // The expected text is parsed first, so when both are malformed only that one is reported.
  if (!ParseJSON(expected, want, error)) {
    t.Fail();  // before the report is made, which may run out of memory
    internal::Fail(
        t, verb::Sprintf("Expected value ('%s') is not valid json.\nJSON parsing error: '%s'", expected, error), where);
    return false;
  }
  if (!ParseJSON(actual, got, error)) {
    t.Fail();
    internal::Fail(t, verb::Sprintf("Input ('%s') needs to be valid json.\nJSON parsing error: '%s'", actual, error),
                   where);
    return false;
  }
  // Values are compared, not text: 1 equals 1.0, but the order of array elements counts.
  if (want == got) return true;
  t.Fail();
  // Objects are shown with sorted members, so that the difference lines up.
  internal::Fail(t,
                 verb::Sprintf("Not equal: \nexpected: %s\nactual  : %s%s", want.dump(), got.dump(),
                               internal::Diff(want.dump(2), got.dump(2))),
                 where);
  return false;
}

}  // namespace assertion
