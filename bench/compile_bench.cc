// What including hushval costs a file to compile: compile_subject.cc with a
// std::string field against the same file with a hushval::String field, alone and
// in a file that includes nlohmann JSON too.
//
//   compile_bench [ROUNDS] [OUT]     (default: 11 rounds; OUT: a results file)
//
// Each round compiles the four variants once, in an order that moves on by one
// each round, so that a change in the machine's load spreads over all of them. A
// compile's cost is the compiler's CPU time (user and system, from wait4): the
// wall time of a compile on a shared machine says more about the machine. The
// medians of the rounds are compared; OUT gets one line per comparison,
// "name<TAB>ratio<TAB>goal".
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Variant {
  const char* name;
  std::vector<std::string> defines;
  std::vector<double> seconds;
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The compiler's CPU time for one compile of the subject, or -1 if it failed.
double Compile(const std::vector<std::string>& defines) {
  std::vector<std::string> args = {HUSHVAL_BENCH_CXX};
  for (const std::string& flag : Words(HUSHVAL_BENCH_FLAGS)) args.push_back(flag);
  args.insert(args.end(), {"-std=c++20", "-I" HUSHVAL_BENCH_INCLUDE, "-c", HUSHVAL_BENCH_SUBJECT, "-o", "/dev/null"});
  args.insert(args.end(), defines.begin(), defines.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  std::vector<Variant> variants = {
      {"std::string field", {}, {}},
      {"hushval::String field", {"-DHUSHVAL_FIELD"}, {}},
      {"std::string field, nlohmann JSON", {"-DWITH_JSON"}, {}},
      {"hushval::String field, nlohmann JSON", {"-DWITH_JSON", "-DHUSHVAL_FIELD"}, {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      Variant& v = variants[(i + static_cast<std::size_t>(round)) % variants.size()];
      const double seconds = Compile(v.defines);
      if (seconds < 0) {
        std::fprintf(stderr, "compile_bench: compiling %s failed\n", v.name);
        return 1;
      }
      v.seconds.push_back(seconds);
    }
  }

  std::printf("compiler CPU time of %s, median of %d interleaved rounds:\n", HUSHVAL_BENCH_SUBJECT, rounds);
  for (const Variant& v : variants) {
    const auto [fastest, slowest] = std::minmax_element(v.seconds.begin(), v.seconds.end());
    std::printf("  %-38s %6.3f s (fastest %.3f, slowest %.3f)\n", v.name, Median(v.seconds), *fastest, *slowest);
  }
  struct Ratio {
    const char* name;
    double value;
    double goal;
  };
  const Ratio ratios[] = {
      {"String field / std::string field", Median(variants[1].seconds) / Median(variants[0].seconds), 1.5},
      {"the same, with nlohmann JSON", Median(variants[3].seconds) / Median(variants[2].seconds), 1.1},
  };
  std::ofstream out;
  if (argc > 2) out.open(argv[2]);
  for (const Ratio& r : ratios) {
    std::printf("  %-38s %6.3f (goal <= %.2f)\n", r.name, r.value, r.goal);
    if (out) out << r.name << '\t' << r.value << '\t' << r.goal << '\n';
  }
  return 0;
}
