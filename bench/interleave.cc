// Whole-process wall times of several commands, run in turn, round after round, so
// that a change in the machine's speed during the measurement touches all of them
// alike; each ratio is taken round by round and its median reported.
//
//   interleave [-n ROUNDS] [-w WARMUP] -- CMD_A [ARG...] -- CMD_B [ARG...] [-- ...]
//
// Prints one line per command, "median  fastest  command" in milliseconds, then
// one line per pair, "A / B  median ratio (fastest rounds' ratio)". A command's
// standard output and error go to /dev/null; it is started with posix_spawn, and
// its time runs from just before the start to just after it has been reaped. The
// order within a round rotates, so that no command always follows the same one.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Command = std::vector<char*>;  // null-terminated argv

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds from start to reaping; negative when the command could not run or failed.
double TimeOnce(const Command& command) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, command[0], &actions, nullptr, command.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status)) return -1;
  return std::chrono::duration<double>(end - start).count();
}

std::string Text(const Command& command) {
  std::string text;
  for (char* const* word = command.data(); *word != nullptr; ++word)
    text += (text.empty() ? "" : " ") + std::string(*word);
  return text;
}

int Usage() {
  std::fprintf(stderr, "usage: interleave [-n ROUNDS] [-w WARMUP] -- CMD [ARG...] -- CMD [ARG...] ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 100;
  int warmup = 5;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (i + 1 >= argc) return Usage();
    if (std::strcmp(argv[i], "-n") == 0) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "-w") == 0) {
      warmup = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  std::vector<Command> commands;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  std::erase_if(commands, [](const Command& c) { return c.empty(); });
  if (commands.size() < 2 || rounds < 1) return Usage();
  for (Command& command : commands) command.push_back(nullptr);

  const std::size_t n = commands.size();
  std::vector<std::vector<double>> times(n);
  for (int round = -warmup; round < rounds; ++round) {
    std::vector<double> this_round(n);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t c = (k + static_cast<std::size_t>(round + warmup)) % n;
      this_round[c] = TimeOnce(commands[c]);
      if (this_round[c] < 0) {
        std::fprintf(stderr, "interleave: %s did not exit normally\n", Text(commands[c]).c_str());
        return 1;
      }
    }
    if (round < 0) continue;
    for (std::size_t c = 0; c < n; ++c) times[c].push_back(this_round[c]);
  }

  for (std::size_t c = 0; c < n; ++c) {
    std::printf("%8.3f ms  %8.3f ms  %s\n", Median(times[c]) * 1e3,
                *std::min_element(times[c].begin(), times[c].end()) * 1e3, Text(commands[c]).c_str());
  }
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) ratios.push_back(times[a][r] / times[b][r]);
      const double fastest = *std::min_element(times[a].begin(), times[a].end()) /
                             *std::min_element(times[b].begin(), times[b].end());
      std::printf("ratio %zu/%zu  %6.3f  (fastest: %.3f)\n", a + 1, b + 1, Median(ratios), fastest);
    }
  }
  return 0;
}
