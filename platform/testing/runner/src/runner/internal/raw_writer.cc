/*
 * Formats report lines into a fixed buffer and sends them to a descriptor with plain write calls,
 * using no heap, lock or stdio. Everything is appended through Text, which flushes only when it
 * needs room, so the tail of a report waits for a Flush.
 */
#include "runner/internal/raw_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace runner::internal {

void RawWriter::Text(std::string_view text) {
  while (!text.empty()) {
    if (used_ == sizeof buffer_) Flush();
    const std::size_t n = std::min(text.size(), sizeof buffer_ - used_);
    std::memcpy(buffer_ + used_, text.data(), n);
    used_ += n;
    text.remove_prefix(n);
  }
}

void RawWriter::Unsigned(std::uint64_t value) {
  // Room for the largest 64-bit value, which has 20 digits. They are filled from the right, and
  // the do loop makes 0 print as "0".
  char digits[20];
  std::size_t start = sizeof digits;
  do {
    digits[--start] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  Text({digits + start, sizeof digits - start});
}

void RawWriter::Blanks(int count) {
  for (int i = 0; i < count; ++i) Text(" ");
}

void RawWriter::ResultLine(int depth, Verdict verdict, std::string_view full_name, double seconds) {
  Blanks(4 * depth);
  Text(verdict == Verdict::kPass ? "--- PASS: " : verdict == Verdict::kFail ? "--- FAIL: " : "--- SKIP: ");
  Text(full_name);
  Text(" (");
  // Rounds before splitting, so the carry reaches the seconds: 1.999 becomes 200 hundredths and
  // prints as "2.00". Negative times count as zero.
  const auto hundredths = static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 100));
  Unsigned(hundredths / 100);
  Text(".");
  if (hundredths % 100 < 10) Text("0");
  Unsigned(hundredths % 100);
  Text("s)\n");
}

void RawWriter::MessageLines(int depth, const Message& message) {
  std::string_view text = message.text;
  // Drops one final newline, since the last line is given its own below.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  Blanks(4 * (depth + 1));
  if (message.file != nullptr) {
    std::string_view file = message.file;
    if (const auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    Text(file);
    Text(":");
    Unsigned(message.line);
    Text(": ");
  }
  // Later lines are indented one step deeper than the first: at depth 0, 8 blanks against 4.
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
    Text(text.substr(0, end));
    Text("\n");
    Blanks(4 * (depth + 2));
  }
  Text(text);
  Text("\n");
}

void RawWriter::LabelledText(std::string_view label, std::string_view text) {
  Blanks(4);
  Text(label);
  Text(":\n");
  if (text.empty()) return;
  for (;;) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.empty()) Blanks(8);  // no trailing blanks on empty lines
    Text(line);
    Text("\n");
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

void RawWriter::Flush() {
  std::string_view rest(buffer_, used_);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n <= 0) break;
    // A write may take only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  used_ = 0;
}

}  // namespace runner::internal
