// runner_tables: writes a test program's registration tables from its test sources.
//
//   runner_tables OUTPUT SOURCE...
//
// Reads each SOURCE (see scan.h for what counts as a test or an example) and writes
// the header OUTPUT, leaving it untouched when its text would not change, so that the
// entry is compiled again only when the tables change. A source that cannot be read,
// or a definition that would not run, is reported as FILE:LINE: message with status 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scan.h"

namespace {

bool ReadFile(const char* path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return !in.bad();
}

bool WriteIfChanged(const char* path, const std::string& text) {
  std::string old;
  if (ReadFile(path, old) && old == text) return true;
  const std::string temporary = std::string(path) + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: runner_tables OUTPUT SOURCE...\n");
    return 2;
  }
  std::vector<runner::tables::FileScan> files;
  for (int i = 2; i < argc; ++i) {
    std::string text;
    if (!ReadFile(argv[i], text)) {
      std::fprintf(stderr, "runner_tables: cannot read %s\n", argv[i]);
      return 1;
    }
    auto [scan, err] = runner::tables::Scan(argv[i], text);
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    files.push_back(std::move(scan));
  }
  auto [tables, err] = runner::tables::Assemble(files);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  if (!WriteIfChanged(argv[1], runner::tables::Header(tables))) {
    std::fprintf(stderr, "runner_tables: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
