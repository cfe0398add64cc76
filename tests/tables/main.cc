/*
 * Runs the four tables through the runner and exits with its result.
 */
#include <span>

#include "runner/runner.h"
#include "tables.h"

int main(int argc, char** argv) {
  runner::Main m(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), tests, benchmarks, fuzz_targets,
                 examples);
  return m.Run();
}
