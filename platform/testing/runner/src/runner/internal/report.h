// runner/internal/report.h: the lines the runner prints, and how an example's
// output is judged.
//
//   RunLine("TestFmt/opaque")                         // "=== RUN   TestFmt/opaque\n"
//   ResultLine(1, Verdict::kFail, "TestFmt/s", 0.004)  // "    --- FAIL: TestFmt/s (0.00s)\n"
//   MessageLines(1, {"fmt_test.cc", 12, "bad\nvalue"})
//     // "        fmt_test.cc:12: bad\n            value\n"
//
// A result line at `depth` (0 for a top-level test) is indented by four blanks per
// level. A message sits four blanks deeper than its test's result line, prefixed
// with the base name of its source file and its line; its further lines sit eight
// blanks deeper than the result line. One trailing newline of a message is dropped.
//
// An example's failure report is labelled text: "got:" (or "want:") four blanks
// deep, each line of the text eight blanks deep, so that the captured output can be
// read apart from the labels. It has no source position.
//
// Internal to the runner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner::internal {

// One recorded message. `file` is null for messages the runner itself records.
struct Message {
  const char* file = nullptr;
  unsigned line = 0;
  std::string text;
};

enum class Verdict { kPass, kFail, kSkip };

std::string RunLine(std::string_view full_name);
std::string ContLine(std::string_view full_name);  // "=== CONT  name\n"
std::string ResultLine(int depth, Verdict verdict, std::string_view full_name, double seconds);
std::string MessageLines(int depth, const Message& message);

// `text` under a label, as in an example's failure report; "" for empty text
// gives the label alone.
std::string LabelledText(std::string_view label, std::string_view text);

// `text` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view text);

// Compares an example's captured output with the expected one after trimming both;
// `unordered` compares their sorted lines instead. Returns the failure report on a
// mismatch, nothing when the output is right.
std::optional<std::string> CheckExampleOutput(std::string_view captured, std::string_view expected, bool unordered);

}  // namespace runner::internal
