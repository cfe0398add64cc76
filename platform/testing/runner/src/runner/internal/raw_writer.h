// runner/internal/raw_writer.h: report lines written with write(2) alone, for the
// crash and timeout reports, which may interrupt any code.
//
//   RawWriter out(STDOUT_FILENO);
//   out.ResultLine(1, Verdict::kFail, "TestA/b", 0.25);  // "    --- FAIL: TestA/b (0.25s)\n"
//   out.MessageLines(1, message);
//   out.LabelledText("got", TrimSpace(captured));  // an example's output, as reports show it
//   out.Text("panic: ...\n");
//   // the destructor writes what is left
//
// Nothing is allocated and no lock is taken: text gathers in a buffer inside the
// object and goes out with write(2) when the buffer is full, on Flush and at the
// end. The lines are those of report.h, byte for byte. Write errors are ignored:
// nothing better can be done where this is used.
//
// Internal to the runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runner/internal/report.h"

namespace runner::internal {

class RawWriter {
 public:
  explicit RawWriter(int fd) : fd_(fd) {}
  ~RawWriter() { Flush(); }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  void Text(std::string_view text);
  void Unsigned(std::uint64_t value);
  void Blanks(int count);

  void ResultLine(int depth, Verdict verdict, std::string_view full_name, double seconds);
  void MessageLines(int depth, const Message& message);
  void LabelledText(std::string_view label, std::string_view text);

  void Flush();

 private:
  int fd_;
  char buffer_[2048];
  std::size_t used_ = 0;
};

}  // namespace runner::internal
