/*
 * Builds the runner's report lines as strings and judges an example's output against the expected
 * text. Nothing is kept between calls: each result depends on the arguments alone. Messages and
 * labelled text are cut into lines by one splitter and indented in steps of four blanks. RawWriter
 * promises the same bytes, so a change of layout here must be made there too.
 */
#include "runner/internal/report.h"

#include <algorithm>
#include <vector>

#include "verb/verb.h"

namespace runner::internal {
namespace {

// `depth` must not be negative: the cast would turn it into an enormous length.
std::string Indent(int depth) { return std::string(static_cast<std::size_t>(4 * depth), ' '); }

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Gives one piece more than there are newlines, so "a\n" yields "a" and "", and empty text yields
// one empty piece. The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// Repeated lines stay, so the unordered comparison still counts duplicates.
std::string SortedLines(std::string_view text) {
  std::vector<std::string_view> lines = SplitLines(text);
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (std::string_view line : lines) {
    if (!sorted.empty()) sorted += '\n';
    sorted += line;
  }
  return sorted;
}

}  // namespace

std::string RunLine(std::string_view full_name) { return verb::Sprintf("=== RUN   %s\n", full_name); }

std::string ContLine(std::string_view full_name) { return verb::Sprintf("=== CONT  %s\n", full_name); }

std::string ResultLine(int depth, Verdict verdict, std::string_view full_name, double seconds) {
  const std::string_view word = verdict == Verdict::kPass ? "PASS" : verdict == Verdict::kFail ? "FAIL" : "SKIP";
  return Indent(depth) + verb::Sprintf("--- %s: %s (%.2fs)\n", word, full_name, seconds);
}

std::string MessageLines(int depth, const Message& message) {
  std::string_view text = message.text;
  // Otherwise "bad\n" would end in an extra line holding only indentation.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);

  std::string out = Indent(depth + 1);
  if (message.file != nullptr) out += verb::Sprintf("%s:%d: ", BaseName(message.file), message.line);
  const std::string further = std::string("\n").append(Indent(depth + 2));
  bool first = true;
  for (std::string_view line : SplitLines(text)) {
    if (!first) out += further;
    out += line;
    first = false;
  }
  out += '\n';
  return out;
}

std::string LabelledText(std::string_view label, std::string_view text) {
  std::string out = Indent(1) + std::string(label) + ":\n";
  // SplitLines would give one empty piece here, adding a blank line below the label.
  if (text.empty()) return out;
  for (std::string_view line : SplitLines(text)) {
    if (!line.empty()) out += Indent(2);  // no trailing blanks on empty lines
    out += line;
    out += '\n';
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " a b " the ends are 1 and 3, so 3 characters are kept.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::string> CheckExampleOutput(std::string_view captured, std::string_view expected, bool unordered) {
  const std::string_view got = TrimSpace(captured);
  const std::string_view want = TrimSpace(expected);
  if (unordered) {
    if (SortedLines(got) == SortedLines(want)) return std::nullopt;
    // Shows both texts in their original order, not sorted.
    return LabelledText("got", got) + LabelledText("want (unordered)", want);
  }
  if (got == want) return std::nullopt;
  return LabelledText("got", got) + LabelledText("want", want);
}

}  // namespace runner::internal
