// Unit tests of the runner's parts. The runner as a whole, with its reports and exit
// statuses, is tested by the golden-output programs under tests/runner/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runner/internal/arena.h"
#include "runner/internal/duration.h"
#include "runner/internal/name_filter.h"
#include "runner/internal/names.h"
#include "runner/internal/options.h"
#include "runner/internal/raw_writer.h"
#include "runner/internal/report.h"
#include "runner/internal/running.h"
#include "runner/internal/shuffle.h"
#include "runner/internal/stdout_capture.h"
#include "runner/internal/tasks.h"
#include "runner/internal/uncaught.h"
#include "runner/source_location.h"

namespace runner::internal {
namespace {

using Strings = std::vector<std::string>;

// ---- -test.run patterns ----

TEST(SplitPattern, SplitsOnlyOnUnbracketedSlashes) {
  // An empty pattern has no levels at all, while a slash at either end yields an empty level:
  // "TestFmt/" gives two. A slash inside brackets, inside parentheses or after a backslash belongs
  // to the expression around it. In "((a/b)/c)/d" the depth returns to zero only after the second
  // ")", so only the last slash splits.
  const struct {
    std::string pattern;
    Strings levels;
  } cases[] = {
      {"", {}},
      {"TestFmt", {"TestFmt"}},
      {"TestFmt/opaque/%s", {"TestFmt", "opaque", "%s"}},
      {"/opaque", {"", "opaque"}},
      {"TestFmt/", {"TestFmt", ""}},
      {"a[/]b/c", {"a[/]b", "c"}},
      {"(a/b|c)/d", {"(a/b|c)", "d"}},
      {"[(]/x", {"[(]", "x"}},  // "(" inside a class opens no group
      {"a]/b", {"a]", "b"}},    // a stray "]" closes nothing
      {"a\\/b/c", {"a\\/b", "c"}},
      {"((a/b)/c)/d", {"((a/b)/c)", "d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPattern(c.pattern), c.levels) << "pattern " << c.pattern;
}

TEST(NameFilter, MatchesEachLevelUnanchored) {
  // Levels are paired by position, and a missing or empty pattern level accepts anything: "/s$"
  // leaves the top level free and tests only the second. The pattern is rewritten the way subtest
  // names are, but the name is taken as given, which is why "Names/two words" selects
  // "Names/two_words" and not the name with a raw space.
  const struct {
    std::string pattern;
    std::string name;
    bool selected;
  } cases[] = {
      {"", "TestAnything/at/all", true},
      {"Fmt", "TestStringFmt", true},
      {"^Fmt", "TestStringFmt", false},
      {"Fmt$", "TestStringFmt", true},
      {"TestA|TestB", "TestB", true},
      {"TestFmt/opaque", "TestFmt", true},  // fewer levels: runs so that subtests may match
      {"TestFmt/opaque", "TestFmt/opaque", true},
      {"TestFmt/opaque", "TestFmt/opaque/%s", true},  // deeper levels are not checked
      {"TestFmt/opaque", "TestFmt/s", false},
      {"TestFmt/opaque", "TestOther/opaque", false},
      {"/s$", "TestFmt/s", true},
      {"/s$", "TestFmt/opaque", false},
      {"TestFmt//%q", "TestFmt/s/%q", true},
      {"TestFmt//%q", "TestFmt/s/%x", false},
      {"Names/two words", "Names/two_words", true},  // each level rewritten as names are
      {"Names/tab\there", "Names/tab_here", true},
      {"Names/two words", "Names/two words", false},
      {"[ ]x", "_x", true},
  };
  for (const auto& c : cases) {
    auto [filter, err] = NameFilter::Parse(c.pattern);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(filter.Selects(c.name), c.selected) << "pattern " << c.pattern << ", name " << c.name;
  }
}

TEST(NameFilter, MatchesExamplesByTheWholePattern) {
  // Example names have no levels, so the pattern is not split. "Map$|b/c" is one expression with
  // two alternatives, and the first matches Example_opaqueMap; split at the slash, it would be cut
  // into "Map$|b" and "c".
  const struct {
    std::string pattern;
    std::string name;
    bool selected;
  } cases[] = {
      {"", "ExampleOther", true},
      {"Example_opaque", "Example_opaqueMap", true},
      {"Example_opaque/ignored", "Example_opaqueMap", false},  // "/" is part of the expression
      {"/x", "ExampleX", false},
      {"Map$|b/c", "Example_opaqueMap", true},  // an alternative without "/" may still match
      {"^Example_opaqueMap$", "Example_opaqueMap", true},
      {"two words", "Exampletwo_words", true},  // rewritten as names are
  };
  for (const auto& c : cases) {
    auto [filter, err] = NameFilter::Parse(c.pattern);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(filter.SelectsExample(c.name), c.selected) << "pattern " << c.pattern << ", name " << c.name;
    // For skipping, the same match is used with one difference: an empty pattern selects every
    // example but excludes none. Without that exception, leaving the skip option out would skip
    // all examples.
    EXPECT_EQ(filter.ExcludesExample(c.name), c.selected && !c.pattern.empty())
        << "skip pattern " << c.pattern << ", name " << c.name;
  }
}

TEST(NameFilter, SkipExcludesOnAFullMatchOfEveryLevel) {
  // Skipping treats short names the opposite way from selecting. With "TestFmt/opaque" the name
  // "TestFmt" is selected, so that its subtests get their chance, but it is not excluded, since
  // that would drop the other subtests too. Names below an excluded one are excluded with it.
  const struct {
    std::string pattern;
    std::string name;
    bool excluded;
  } cases[] = {
      {"", "TestAnything", false},
      {"Fmt", "TestStringFmt", true},
      {"Fmt", "TestStringFmt/opaque/%s", true},  // below an excluded name
      {"^Fmt", "TestStringFmt", false},
      {"TestFmt/opaque", "TestFmt", false},  // fewer levels: the parent still runs
      {"TestFmt/opaque", "TestFmt/opaque", true},
      {"TestFmt/opaque", "TestFmt/opaque/%s", true},
      {"TestFmt/opaque", "TestFmt/s", false},
      {"//deeper", "TestA/b/deeper", true},
      {"//deeper", "TestA/b", false},
      {"TestA/", "TestA", false},  // an empty level still needs a level to match
      {"TestA/", "TestA/x", true},
  };
  for (const auto& c : cases) {
    auto [filter, err] = NameFilter::Parse(c.pattern);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(filter.Excludes(c.name), c.excluded) << "pattern " << c.pattern << ", name " << c.name;
  }
  EXPECT_TRUE(NameFilter::Parse("TestA/b c").value.Excludes("TestA/b_c"));
}

TEST(NameFilter, ReportsTheBadLevel) {
  EXPECT_EQ(NameFilter::Parse("(").err.Message(), "missing ): (");
  // The level is named only when the pattern has several; the single-level case above gives the
  // bare message.
  EXPECT_EQ(NameFilter::Parse("ok/a[").err.Message(), "level 2 \"a[\": missing ]: [");
  EXPECT_TRUE(NameFilter::Parse(std::string(2000, '(')).err);  // too deep: an error, not a crash
  // What does not print is rewritten to the escape names show, and matches it.
  EXPECT_TRUE(NameFilter::Parse("Names/bad\xffutf8").value.Selects("TestNames/bad\\xffutf8"));
  EXPECT_TRUE(NameFilter::Parse("esc\x1b").value.Selects("esc\\x1b[31m"));
  // The rewritten pattern contains the four characters \x1b, which a regular expression would
  // normally read as the escape byte itself. They have to match as literal text, so the name with
  // the raw byte is not selected.
  EXPECT_FALSE(NameFilter::Parse("esc\x1b").value.Selects("esc\x1b"));
}

// ---- Command-line options ----

TEST(ParseOptions, ReadsTheFlagSpellings) {
  // A boolean option never takes the next argument, so its value has to follow "=". An option with
  // a value takes the next argument even if that looks like an option. The value starts after the
  // first "=", so "-test.run=a=b" gives "a=b". When an option is repeated, the last one holds.
  const struct {
    Strings args;
    bool verbose;
    std::string run;
  } cases[] = {
      {{}, false, ""},
      {{"-test.v"}, true, ""},
      {{"--test.v"}, true, ""},
      {{"-test.v=true"}, true, ""},
      {{"-test.v=1"}, true, ""},
      {{"-test.v", "-test.v=false"}, false, ""},
      {{"-test.run", "TestFmt/s"}, false, "TestFmt/s"},
      {{"-test.run=TestFmt/s"}, false, "TestFmt/s"},
      {{"-test.run="}, false, ""},
      {{"-test.run=a=b"}, false, "a=b"},
      {{"-test.run", "-test.v"}, false, "-test.v"},  // a value is taken whatever it looks like
      {{"-test.run", "a", "-test.run", "b"}, false, "b"},
      {{"-test.v", "--", "-test.run", "x"}, true, ""},  // the options end at "--"
      {{"file", "-test.v"}, false, ""},                 // or at the first argument that is none
      {{"-", "-test.v"}, false, ""},
  };
  for (const auto& c : cases) {
    auto [options, err] = ParseOptions(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    ASSERT_FALSE(err) << where << ": " << err.Message();
    EXPECT_EQ(options.verbose, c.verbose) << where;
    EXPECT_EQ(options.run_pattern, c.run) << where;
    EXPECT_FALSE(options.help) << where;
  }
}

TEST(ParseOptions, CompilesThePattern) {
  auto [options, err] = ParseOptions(Strings{"-test.run=TestA/sub"});
  ASSERT_FALSE(err);
  EXPECT_TRUE(options.filter.Selects("TestA/sub"));
  EXPECT_FALSE(options.filter.Selects("TestA/other"));
}

TEST(ParseOptions, ListMatchesTheWholeTopLevelName) {
  // The alternatives are tried unanchored against the whole name: "Fmt$" finds TestStringFmt by
  // its end and "^Example_" finds Example_opaqueMap by its start. The pattern's text is kept
  // beside the compiled form.
  auto [options, err] = ParseOptions(Strings{"-test.list", "Fmt$|^Example_"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(options.list_pattern, "Fmt$|^Example_");
  EXPECT_TRUE(options.list.SelectsTopLevel("TestStringFmt"));
  EXPECT_TRUE(options.list.SelectsTopLevel("Example_opaqueMap"));
  EXPECT_FALSE(options.list.SelectsTopLevel("TestStringJSON"));
  // "/" is an ordinary character here, not a level separator.
  auto [slash, slash_err] = ParseOptions(Strings{"-test.list=a/b"});
  ASSERT_FALSE(slash_err);
  EXPECT_TRUE(slash.list.SelectsTopLevel("xa/by"));
  EXPECT_FALSE(slash.list.SelectsTopLevel("a"));
}

TEST(ParseOptions, ReadsEveryOption) {
  auto [o, err] = ParseOptions(Strings{"-test.count=3", "-test.failfast", "-test.shuffle", "42", "-test.timeout",
                                       "1m30s", "-test.skip", "TestA/b"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.count, 3);
  EXPECT_TRUE(o.failfast);
  // A number selects a fixed seed, while "on" takes the seed from the clock. The mode is stored
  // apart from the seed, so any number, 0 and negative ones included, can be a seed.
  EXPECT_EQ(o.shuffle, Shuffle::kSeed);
  EXPECT_EQ(o.shuffle_seed, 42);
  EXPECT_EQ(o.timeout, std::chrono::seconds(90));
  EXPECT_TRUE(o.skip.Excludes("TestA/b"));

  // The values with no arguments given. The skip filter must exclude nothing here, although an
  // empty pattern used for selection accepts everything.
  auto [defaults, defaults_err] = ParseOptions(Strings{});
  ASSERT_FALSE(defaults_err);
  EXPECT_EQ(defaults.count, 1);
  EXPECT_FALSE(defaults.failfast);
  EXPECT_EQ(defaults.shuffle, Shuffle::kOff);
  EXPECT_EQ(defaults.timeout, std::chrono::minutes(10));
  EXPECT_FALSE(defaults.skip.Excludes("TestA"));

  EXPECT_FALSE(defaults.short_mode);
  EXPECT_TRUE(defaults.cpu.empty());
  EXPECT_TRUE(defaults.bench_pattern.empty());

  auto [driver, driver_err] =
      ParseOptions(Strings{"-test.short", "-test.paniconexit0", "-test.parallel=8", "-test.bench", "Fast|Slow",
                           "-test.benchtime=100x", "-test.benchmem", "-test.cpu", " 1, 2,,4 ,"});
  ASSERT_FALSE(driver_err) << driver_err.Message();
  EXPECT_TRUE(driver.short_mode);
  EXPECT_TRUE(driver.panic_on_exit0);
  EXPECT_EQ(driver.parallel, 8);
  EXPECT_TRUE(driver.bench.SelectsTopLevel("BenchmarkSlow"));
  EXPECT_FALSE(driver.bench.SelectsTopLevel("BenchmarkOther"));
  EXPECT_EQ(driver.benchtime, "100x");
  EXPECT_TRUE(driver.benchmem);
  // Blanks around the items are trimmed and empty items dropped: " 1, 2,,4 ," has five parts
  // between its commas, of which three hold a number.
  EXPECT_EQ(driver.cpu, (std::vector<int>{1, 2, 4}));
  // The benchtime is kept as text, since it may be either a count such as 100x or a duration such
  // as 1.5s.
  EXPECT_EQ(ParseOptions(Strings{"-test.benchtime=1.5s"}).value.benchtime, "1.5s");
  EXPECT_TRUE(ParseOptions(Strings{"-test.cpu="}).value.cpu.empty());

  EXPECT_EQ(ParseOptions(Strings{"-test.shuffle=on"}).value.shuffle, Shuffle::kFromClock);
  EXPECT_EQ(ParseOptions(Strings{"-test.shuffle=on", "-test.shuffle=off"}).value.shuffle, Shuffle::kOff);
  EXPECT_EQ(ParseOptions(Strings{"-test.shuffle=-7"}).value.shuffle_seed, -7);
  // Zero is the one duration accepted without a unit. It is stored as zero and does not fall back
  // to the ten-minute default.
  EXPECT_EQ(ParseOptions(Strings{"-test.timeout=0"}).value.timeout, std::chrono::nanoseconds(0));
}

// The messages of bad values are checked whole by tests/runner/check_bad_options.sh;
// here, that no argument vector whatever makes the parser misbehave.
TEST(ParseOptions, AnyArgumentVectorGivesOptionsOrAnError) {
  // Options that need a value, separators, malformed flags and odd values, to be combined in every
  // position. 9223372036854775808 is one more than a signed 64-bit integer holds, "(" and "\\" are
  // incomplete expressions, and "\xff" is not valid UTF-8.
  const Strings words = {"-test.count",
                         "-test.timeout",
                         "-test.shuffle",
                         "-test.run",
                         "-test.skip",
                         "-test.list",
                         "-test.v",
                         "-test.failfast",
                         "--",
                         "-",
                         "=",
                         "-=",
                         "0",
                         "-1",
                         "1e9",
                         "9223372036854775808",
                         "1h1h1h",
                         ".5s",
                         "(",
                         "[/]",
                         "\\",
                         "",
                         "\xff",
                         "on",
                         "-h"};
  std::size_t errors = 0;
  for (std::size_t a = 0; a < words.size(); ++a) {
    for (std::size_t b = 0; b < words.size(); ++b) {
      // The third position takes every third word to limit the work: 25 × 25 × 9 gives 5625
      // vectors.
      for (std::size_t c = 0; c < words.size(); c += 3) {
        // The fourth argument joins the first two with "=", so each pair is tried both as separate
        // arguments and as one, for example "-test.count" "-1" and "-test.count=-1".
        const Strings args = {words[a], words[b], words[c], words[a] + "=" + words[b]};
        auto [options, err] = ParseOptions(args);
        if (err) {
          ++errors;
          EXPECT_FALSE(err.Message().empty());
          // An error has to stay on one line whatever bytes the arguments hold.
          EXPECT_EQ(err.Message().find('\n'), std::string::npos) << err.Message();
        } else {
          // Options that were accepted must be usable: a negative count or timeout has to come
          // back as an error, not as a value.
          EXPECT_GE(options.count, 0);
          EXPECT_GE(options.timeout.count(), 0);
        }
      }
    }
  }
  EXPECT_GT(errors, 0u);  // the vocabulary above does produce bad values
}

TEST(ParseOptions, AsksForHelp) {
  // Asking for help is a successful parse with the help flag set, so the caller has to look at
  // that flag before it runs anything.
  for (const char* flag : {"-h", "-help", "--help"}) {
    auto [options, err] = ParseOptions(Strings{flag});
    EXPECT_FALSE(err) << flag;
    EXPECT_TRUE(options.help) << flag;
  }
}

TEST(ParseOptions, NamesTheBadOption) {
  // The option is named without its value, "-x" for "-x=1", and an empty value is not the same as
  // a missing one: "-test.v=" is quoted as "". The same bad text "a/(" reports level 2 for
  // -test.run but no level for -test.list, which does not split its pattern.
  const struct {
    Strings args;
    std::string message;
  } cases[] = {
      {{"-test.bogus"}, "unknown option -test.bogus"},
      {{"-test.v", "-x=1"}, "unknown option -x"},
      {{"-test.run"}, "option -test.run needs a value"},
      {{"-test.v=maybe"}, "option -test.v takes true or false, not \"maybe\""},
      {{"-test.v="}, "option -test.v takes true or false, not \"\""},
      {{"-test.run", "a/("}, "bad value \"a/(\" for option -test.run: level 2 \"(\": missing ): ("},
      {{"-test.list", "a/("}, "bad value \"a/(\" for option -test.list: missing ): a/("},
      {{"-test.list"}, "option -test.list needs a value"},
      {{"---test.v"}, "bad flag syntax: ---test.v"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-te\x1bst"}, "unknown option \"-te\\x1bst\""},  // no raw escape to the terminal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseOptions(c.args).err.Message(), c.message) << ::testing::PrintToString(c.args);
  }
}

TEST(Usage, NamesTheProgramAndThePackage) {
  const std::string usage = Usage("hushval.test", "example.com/config/hushval");
  // Only the text before the list of options is compared whole, so options can be added without
  // changing this check.
  EXPECT_EQ(usage.substr(0, usage.find("options:")),
            "usage: hushval.test [option ...]\nruns the tests and examples of example.com/config/hushval\n");
  EXPECT_NE(usage.find("-test.run pattern"), std::string::npos);
  EXPECT_NE(usage.find("-test.v"), std::string::npos);
  EXPECT_EQ(usage.back(), '\n');
  // With an empty package the line that describes the program is left out altogether.
  EXPECT_TRUE(Usage("p", "").starts_with("usage: p [option ...]\noptions:\n"));
}

// ---- Durations ----

TEST(Duration, ParsesNumbersWithUnits) {
  using namespace std::chrono_literals;
  // Parts add up, so "2h45m" is 120 + 45 = 165 minutes, and digits may be missing on one side of
  // the point. The largest signed 64-bit count of nanoseconds is a little under 2562048 hours,
  // which makes 2562047h the last whole hour that fits.
  const struct {
    std::string text;
    std::chrono::nanoseconds value;
  } cases[] = {
      {"0", 0ns},
      {"200ms", 200ms},
      {"1.5s", 1500ms},
      {"10m", 10min},
      {"1h", 1h},
      {"2h45m", 165min},
      {"1m30.5s", 90500ms},
      {"300us", 300us},
      {"300\u00b5s", 300us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"+3s", 3s},
      {"0s", 0ns},
      {"1.000000001s", 1000000001ns},
      {"2562047h", 2562047h},  // near the largest that int64 nanoseconds hold
  };
  for (const auto& c : cases) {
    auto [value, err] = ParseDuration(c.text);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(value, c.value) << c.text;
  }
  // A number other than zero needs a unit, and signs, blanks, exponents and hexadecimal digits get
  // no leniency beyond a leading "+". The two large values are whole numbers with valid units that
  // overflow; they must be refused and not wrap around.
  for (std::string bad : {"", "5", "s", ".s", "-1s", "5x", "1.5sec", "3000000h", "9223372036854775808ns", "1s ", " 1s",
                          "1e3s", "0x10s"}) {
    EXPECT_TRUE(ParseDuration(bad).err) << "'" << bad << "'";
  }
}

TEST(Duration, FormatsTheShortestTextThatReadsBack) {
  using namespace std::chrono_literals;
  // Below one second a value is written in a single unit with a fraction, 1500ns as 1.5µs. From
  // one minute up the smaller units are written even when they are zero, so 10min gives "10m0s".
  const struct {
    std::chrono::nanoseconds value;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {7ns, "7ns"},
      {1500ns, "1.5\u00b5s"},
      {200ms, "200ms"},
      {1500ms, "1.5s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {165min + 30s, "2h45m30s"},
      {1000000001ns, "1.000000001s"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.value), c.text);
    // Negative values are formatted but cannot be read back, because ParseDuration refuses them.
    if (c.value.count() >= 0) {
      EXPECT_EQ(ParseDuration(c.text).value, c.value) << c.text;
    }
  }
}

// ---- Subtest names ----

TEST(RewriteName, MakesNamesPrintableOnOneLine) {
  // Three rules apply: white space of any script becomes "_", one for one; a character that does
  // not print becomes an escape of two, four or eight digits by its size; and each byte that is
  // not part of valid UTF-8 becomes its own \x escape. Hence the overlong \xc0\xaf gives two
  // escapes and is not decoded to "/". Quotes and backslashes stay as they are.
  const struct {
    std::string name;
    std::string rewritten;
  } cases[] = {
      {"plain/%q", "plain/%q"},
      {"two words", "two_words"},
      {"tab\tnew\nline\r", "tab_new_line_"},
      {"nbsp\u00a0em\u2003ideographic\u3000", "nbsp_em_ideographic_"},
      {"bell\a", "bell\\a"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"c1\u0085next", "c1_next"},  // NEL is white space
      {"c1\u0090", "c1\\u0090"},
      {"zero\u200bwidth", "zero\\u200bwidth"},
      {"rtl\u202eoverride", "rtl\\u202eoverride"},
      {"tag\U000e0041", "tag\\U000e0041"},
      {"caf\u00e9 \u65e5\u672c", "caf\u00e9_\u65e5\u672c"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe6\x97", "cut\\xe6\\x97"},  // a character cut short
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"},
      {"quote\"back\\slash", "quote\"back\\slash"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteName(c.name), c.rewritten) << ::testing::PrintToString(c.name);
}

TEST(UniqueNames, SuffixesRepeatsAndEmptyNames) {
  UniqueNames names;
  // The second "a" takes "a#01", so the literal "a#01" that follows is itself a repeat and becomes
  // "a#01#01". The third "a" then goes on with "a#02". Empty names are numbered from #00, so the
  // given "#00" at the end is already taken and becomes "#00#01".
  const Strings given = {"a", "a", "", "a#01", "a", "", "b", "#00"};
  const Strings want = {"a", "a#01", "#00", "a#01#01", "a#02", "#01", "b", "#00#01"};
  Strings got;
  for (const std::string& name : given) got.emplace_back(names.Unique(name));
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

// Enough names that the table grows several times: every one is still found.
TEST(UniqueNames, KeepsEveryNameAsTheTableGrows) {
  UniqueNames names;
  constexpr int kCount = 1000;
  // The first round returns each name unchanged. The second finds all of them taken, which fails
  // with the bare name if growing the table lost an entry.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kCount; ++i) {
      const std::string name = "n" + std::to_string(i);
      EXPECT_EQ(names.Unique(name), round == 0 ? name : name + "#01");
    }
  }
  // "n5#01" was never given as a name before, but it was handed out in the second round, so it
  // counts as used. Asking for it does not disturb the numbering of "n5", whose third use still
  // gets #02.
  EXPECT_EQ(names.Unique("n5#01"), "n5#01#01");
  EXPECT_EQ(names.Unique("n5"), "n5#02");
}

// Mixed sizes and alignments, one larger than a block and many that make it grow:
// each piece is aligned and keeps what was written to it (none overlaps another).
TEST(Arena, GivesAlignedPiecesThatDoNotOverlap) {
  struct Piece {
    unsigned char* at;
    std::size_t size;
  };
  Arena arena;
  std::vector<Piece> pieces;
  const std::size_t aligns[] = {1, 2, 8, alignof(std::max_align_t)};
  const std::size_t sizes[] = {0, 1, 7, 24, 333, 5000};
  for (int round = 0; round < 40; ++round) {
    for (const std::size_t align : aligns) {
      for (const std::size_t size : sizes) {
        auto* at = static_cast<unsigned char*>(arena.Allocate(size, align));
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % align, 0u) << size << " bytes aligned to " << align;
        // The piece's index serves as its fill value. There are 40 × 4 × 6 = 960 pieces and the
        // byte wraps at 256, so values recur, but pieces allocated near each other differ, apart
        // from empty ones, which hold nothing.
        std::fill(at, at + size, static_cast<unsigned char>(pieces.size()));
        pieces.push_back({at, size});
      }
    }
  }
  // The contents are checked only after the last allocation, so a late piece that overwrote an
  // early one is noticed as well.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    EXPECT_TRUE(std::all_of(p.at, p.at + p.size, [&](unsigned char c) { return c == static_cast<unsigned char>(i); }))
        << "piece " << i;
  }
}

// ---- Shuffling ----

TEST(ShuffledOrder, IsAPermutationFixedByTheSeed) {
  const std::vector<std::size_t> order = ShuffledOrder(50, 1);
  // Sorting a copy must give 0, 1, 2 and so on up to 49, which shows that no index is lost or
  // repeated.
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_EQ(ShuffledOrder(50, 1), order);
  EXPECT_NE(ShuffledOrder(50, 2), order);
  EXPECT_NE(order, sorted);
  // Fixed across platforms: the golden file of -test.shuffle 1 depends on it.
  EXPECT_EQ(ShuffledOrder(8, 1), (std::vector<std::size_t>{4, 3, 2, 7, 5, 6, 0, 1}));
  EXPECT_TRUE(ShuffledOrder(0, 5).empty());
  EXPECT_EQ(ShuffledOrder(1, 5), std::vector<std::size_t>{0});
}

// ---- Running tests and uncaught exceptions ----

TEST(Running, ListsTheTestsInScopeAndTheCurrentOne) {
  // Collects the names of all listed tests. They are sorted because the checks below do not depend
  // on the order in which the table is visited.
  const auto listed = [] {
    Strings names;
    ForEachRunning([&names](const RunningTest& test) { names.emplace_back(test.name); });
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(CurrentTest(), nullptr);
  const RunningTest outer{"TestOuter", std::chrono::steady_clock::now()};
  {
    const ScopedRunning outer_running(outer);
    const RunningTest inner{"TestOuter/inner", std::chrono::steady_clock::now()};
    // The two queries differ in reach: the current test belongs to the calling thread, while the
    // list covers the whole process. The other thread therefore sees its own inner test as current
    // but both tests in the list. Its scope ends with the thread's body, so after the join only
    // the outer test remains.
    std::thread other([&] {
      const ScopedRunning inner_running(inner);
      // The addresses are compared, not the names: what is returned is the very object given to
      // ScopedRunning, which therefore has to outlive its scope.
      EXPECT_EQ(CurrentTest(), &inner);
      EXPECT_EQ(listed(), (Strings{"TestOuter", "TestOuter/inner"}));
    });
    other.join();
    EXPECT_EQ(CurrentTest(), &outer);
    EXPECT_EQ(listed(), Strings{"TestOuter"});
  }
  EXPECT_EQ(CurrentTest(), nullptr);
  EXPECT_TRUE(listed().empty());
}

TEST(Running, AFullTableDropsOnlyTheExtraEntries) {
  std::vector<RunningTest> tests(kSlots + 2, RunningTest{"T", std::chrono::steady_clock::now()});
  // Held by pointer so that the scopes can be ended one by one from the back, in the reverse order
  // of their start, as nested scopes would.
  std::vector<std::unique_ptr<ScopedRunning>> scopes;
  for (const RunningTest& test : tests) scopes.push_back(std::make_unique<ScopedRunning>(test));
  int listed = 0;
  ForEachRunning([&listed](const RunningTest&) { ++listed; });
  // Two more scopes than slots were opened, so two are missing from the list.
  EXPECT_EQ(listed, kSlots);
  EXPECT_EQ(CurrentTest(), &tests.back());  // still this thread's current test
  while (!scopes.empty()) scopes.pop_back();
  // The scopes that found no slot must unwind like the others, each handing back the previous
  // current test until none is left.
  EXPECT_EQ(CurrentTest(), nullptr);
}

// Declared in the unnamed namespace, so the expected description also shows how such a type's name
// is spelled.
struct CustomError : std::logic_error {
  using std::logic_error::logic_error;
};

template <class Throw>
std::string DescribeThrown(Throw do_throw) {
  // The description is made inside the handler because the exception counts as current only there.
  try {
    do_throw();
  } catch (...) {
    return DescribeCurrentException();
  }
  return "nothing thrown";
}

TEST(DescribeCurrentException, NamesTheTypeAndTheMessage) {
  EXPECT_EQ(DescribeThrown([] { throw std::runtime_error("disk full"); }), "std::runtime_error: disk full");
  EXPECT_EQ(DescribeThrown([] { throw CustomError("bad"); }),
            "runner::internal::(anonymous namespace)::CustomError: bad");
  // An int carries no text, so the type stands alone, without a colon. A thrown string literal has
  // decayed to char const* and does give its text.
  EXPECT_EQ(DescribeThrown([] { throw 42; }), "int");
  EXPECT_EQ(DescribeThrown([] { throw "text"; }), "char const*: text");
  // Only the start is compared, as the full name behind std::string differs between standard
  // libraries.
  EXPECT_EQ(DescribeThrown([] { throw std::string("held"); }).substr(0, 5), "std::");
  EXPECT_EQ(DescribeCurrentException(), "no exception");
}

// ---- Report lines ----

TEST(Report, ResultAndRunLines) {
  EXPECT_EQ(RunLine("TestA/b"), "=== RUN   TestA/b\n");
  EXPECT_EQ(ResultLine(0, Verdict::kPass, "TestA", 1.234), "--- PASS: TestA (1.23s)\n");
  // Each level of depth indents by four spaces, so depth 2 gives eight. Times are rounded to
  // hundredths, which turns 0.004 into 0.00.
  EXPECT_EQ(ResultLine(2, Verdict::kFail, "TestA/b/c", 0.004), "        --- FAIL: TestA/b/c (0.00s)\n");
  EXPECT_EQ(ResultLine(1, Verdict::kSkip, "TestA/b", 0), "    --- SKIP: TestA/b (0.00s)\n");
}

TEST(Report, MessageLines) {
  // The first line is indented by four spaces more than the depth asks for, and continuation lines
  // by four more again: at depth 1 that is 8 and 12. Only the last part of the path is shown. A
  // null file leaves the position out, while an empty text still prints its position.
  const struct {
    int depth;
    Message message;
    std::string lines;
  } cases[] = {
      {0, {"dir/a_test.cc", 7, "bad"}, "    a_test.cc:7: bad\n"},
      {0, {"a_test.cc", 7, "bad\n"}, "    a_test.cc:7: bad\n"},  // one trailing newline is dropped
      {0, {"a_test.cc", 7, "two\nlines"}, "    a_test.cc:7: two\n        lines\n"},
      {0, {"a_test.cc", 7, "\nstarts below"}, "    a_test.cc:7: \n        starts below\n"},
      {1, {"a_test.cc", 7, "one\ntwo"}, "        a_test.cc:7: one\n            two\n"},
      {0, {nullptr, 0, "from the runner"}, "    from the runner\n"},
      {0, {"a_test.cc", 7, ""}, "    a_test.cc:7: \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageLines(c.depth, c.message), c.lines) << c.message.text;
}

// What a RawWriter writes to a pipe, read back.
template <class Write>
std::string RawWritten(const Write& write) {
  // Nothing reads until the writer is done, so the text has to fit into the pipe's buffer or the
  // write would block forever. The longest text used here is about 10000 bytes; a pipe on Linux
  // holds 64 KiB by default.
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  {
    // The writer's scope ends before the pipe's write end is closed. The callers never flush, so
    // whatever it still buffers has to go out by then.
    RawWriter out(ends[1]);
    write(out);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  // Reading ends at 0, the end of file, which comes only because the write end was closed above.
  for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[0]);
  return text;
}

// The crash report writes the lines of the others without allocating: they must
// not drift apart.
TEST(RawWriter, WritesTheReportsLinesByteForByte) {
  const Message messages[] = {
      {"dir/a_test.cc", 7, "bad"},
      {"a_test.cc", 7, "two\nlines\n"},
      {"a_test.cc", 12345, "\nstarts below"},
      {nullptr, 0, "from the runner"},
      {"a_test.cc", 7, ""},
  };
  // The times probe the rounding: 0.005 lies on the edge between two hundredths, and 61.999 has to
  // carry into the whole seconds. A writer that formats digits by hand goes wrong there first.
  const struct {
    Verdict verdict;
    double seconds;
  } results[] = {{Verdict::kPass, 0},
                 {Verdict::kFail, 1.234},
                 {Verdict::kSkip, 0.005},
                 {Verdict::kFail, 61.999},
                 {Verdict::kPass, 0.1}};
  for (int depth : {0, 2}) {
    for (const Message& message : messages) {
      EXPECT_EQ(RawWritten([&](RawWriter& out) { out.MessageLines(depth, message); }), MessageLines(depth, message));
    }
    for (const auto& r : results) {
      EXPECT_EQ(RawWritten([&](RawWriter& out) { out.ResultLine(depth, r.verdict, "TestA/b", r.seconds); }),
                ResultLine(depth, r.verdict, "TestA/b", r.seconds))
          << r.seconds;
    }
  }
  // More than its buffer holds goes out whole and in order.
  const std::string long_text(10000, 'x');
  EXPECT_EQ(RawWritten([&](RawWriter& out) {
              out.MessageLines(0, {nullptr, 0, long_text});
            }),
            MessageLines(0, {nullptr, 0, long_text}));
}

// ---- Example output ----

TEST(CheckExampleOutput, ComparesTrimmedText) {
  // No value means a match; otherwise the result is the text of the report. White space is trimmed
  // at both ends and at the end of the line "world ", but not elsewhere.
  EXPECT_EQ(CheckExampleOutput("\n  hello\nworld \n\n", "hello\nworld\n", false), std::nullopt);
  EXPECT_EQ(CheckExampleOutput("", " \n", false), std::nullopt);
  EXPECT_EQ(CheckExampleOutput("hello\n", "goodbye\n", false), "    got:\n        hello\n    want:\n        goodbye\n");
  // The blank line inside the output is a difference, and the report prints it without any
  // indentation.
  EXPECT_EQ(CheckExampleOutput("a\n\nb", "a\nb", false),  // inner white space counts
            "    got:\n        a\n\n        b\n    want:\n        a\n        b\n");
  EXPECT_EQ(CheckExampleOutput("", "x", false), "    got:\n    want:\n        x\n");
}

TEST(CheckExampleOutput, UnorderedComparesSortedLines) {
  EXPECT_EQ(CheckExampleOutput("b\na\nc\n", "a\nb\nc", true), std::nullopt);
  // Lines are compared with their repeats, so one "b" does not stand for two. The report shows
  // both texts in their own order, not sorted, which lets a reader find them again.
  EXPECT_EQ(CheckExampleOutput("b\na\n", "a\nb\nb", true),
            "    got:\n        b\n        a\n"
            "    want (unordered):\n        a\n        b\n        b\n");
  EXPECT_NE(CheckExampleOutput("b\na", "a\nb", false), std::nullopt);
}

// ---- Standard output capture ----

// Identifies the file fd 1 refers to, to see that a capture puts it back.
std::pair<dev_t, ino_t> StdoutIdentity() {
  struct stat st {};
  // Device and inode together identify an open file, whatever descriptor number it has.
  EXPECT_EQ(::fstat(STDOUT_FILENO, &st), 0);
  return {st.st_dev, st.st_ino};
}

TEST(StdoutCapture, CatchesEveryWayOfWriting) {
  const auto before = StdoutIdentity();
  Tasks tasks;
  StdoutCapture capture(tasks);
  // Start returns an error, so false means that the capture is running. The same holds for the
  // assertions around Tasks::Run below.
  ASSERT_FALSE(capture.Start());
  std::printf("printf ");
  std::cout << "cout ";
  // By default cout shares stdout's buffer, so this flush sends out the printf text as well. Both
  // must leave before the direct write below, which goes past the buffer and would otherwise come
  // first.
  std::cout.flush();
  ASSERT_EQ(::write(STDOUT_FILENO, "write ", 6), 6);
  std::fflush(stdout);
  ASSERT_EQ(std::system("echo child"), 0);  // child processes write to the capture too
  std::fputs("fputs", stdout);              // still buffered: Stop must flush it
  // The newline after "child" is echo's own. The order shows that all the ways of writing reach
  // one and the same file.
  EXPECT_EQ(capture.Stop(), "printf cout write child\nfputs");
  EXPECT_EQ(StdoutIdentity(), before);
  EXPECT_FALSE(capture.Active());
}

TEST(StdoutCapture, KeepsEarlierTextOut) {
  // There is no newline and no flush, so this text may still sit in stdio's buffer when the
  // capture starts. Start has to send it to the old output first, or it would turn up in the
  // captured text.
  std::printf("left in the buffer before the capture ");
  Tasks tasks;
  StdoutCapture capture(tasks);
  ASSERT_FALSE(capture.Start());
  std::printf("inside");
  EXPECT_EQ(capture.Stop(), "inside");
  std::printf("\n");
}

TEST(StdoutCapture, TakesOutputOfAnySizeWithNobodyReading) {
  const std::string line(1023, 'x');
  Tasks tasks;
  StdoutCapture capture(tasks);
  ASSERT_FALSE(capture.Start());
  for (int i = 0; i < 2048; ++i) std::printf("%s\n", line.c_str());  // 2 MiB, far over a pipe's buffer
  // Each line is 1023 characters and a newline, 1024 bytes, and 2048 of them make 2097152. With a
  // pipe and no reader, printf would block long before that.
  EXPECT_EQ(capture.Stop().size(), 2048u * 1024u);
}

TEST(StdoutCapture, StopsWhileTheWriteEndIsHeldElsewhere) {
  Tasks tasks;
  StdoutCapture capture(tasks);
  ASSERT_FALSE(capture.Start());
  // With this copy open, the captured file keeps a writer after Stop has put fd 1 back. A Stop
  // that waited for the last writer to close would hang here.
  const int held = ::dup(STDOUT_FILENO);  // like a child process that keeps running
  ASSERT_GE(held, 0);
  std::printf("before stop");
  EXPECT_EQ(capture.Stop(), "before stop");
  ::close(held);
}

TEST(StdoutCapture, RestoresOnDestructionAndAfterUnwinding) {
  const auto before = StdoutIdentity();
  try {
    Tasks tasks;
    StdoutCapture capture(tasks);
    ASSERT_FALSE(capture.Start());
    EXPECT_NE(StdoutIdentity(), before);
    // Unwinding destroys the capture before the tasks it refers to, because locals go in the
    // reverse order of their declaration. Stop is never called, so only the destructor can restore
    // fd 1.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(StdoutIdentity(), before);
}

TEST(StdoutCapture, StartsAgainAfterStopAndStopsOnlyOnce) {
  Tasks tasks;
  StdoutCapture capture(tasks);
  EXPECT_EQ(capture.Stop(), "");  // not started
  ASSERT_FALSE(capture.Start());
  // The refused second Start must not disturb the capture that is running: "first" is still caught
  // below.
  EXPECT_TRUE(capture.Start());  // one at a time
  std::printf("first");
  EXPECT_EQ(capture.Stop(), "first");
  EXPECT_EQ(capture.Stop(), "");
  ASSERT_FALSE(capture.Start());
  std::printf("second");
  EXPECT_EQ(capture.Stop(), "second");
}

std::size_t ThreadsInProcess() {
  // On Linux this directory has one entry for each thread of the process.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Nothing runs beside the captured code: no thread is started, and what was
// written is collected on a task of the caller's thread.
TEST(StdoutCapture, StartsNoThread) {
  const std::size_t before = ThreadsInProcess();
  Tasks tasks;
  StdoutCapture capture(tasks);
  ASSERT_FALSE(capture.Start());
  std::printf("captured");
  // Counted while the capture is active but compared only after Stop, since a failure printed
  // earlier would land in the captured text.
  const std::size_t during = ThreadsInProcess();
  EXPECT_EQ(capture.Stop(), "captured");
  EXPECT_EQ(during, before);
  EXPECT_EQ(ThreadsInProcess(), before);
  EXPECT_EQ(tasks.StackCount(), 1u);  // the collector's
}

// errno is looked at only after fcntl has failed, as a successful call leaves an old value in it.
bool IsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// With descriptors 0 and 1 closed the capture's file would get one of those
// numbers: it must not write to them, nor close the standard output it puts back. A closed fd 1 is
// captured all the same and closed again.
TEST(StdoutCapture, WorksWhateverTheStandardStreamsAre) {
  // Text still buffered here would otherwise be written after fd 1 is closed, and so be lost or
  // counted as captured.
  std::fflush(stdout);
  // Copies made while both streams are open, so they get other numbers than 0 and 1 and survive
  // the closing below.
  const int saved_in = ::dup(STDIN_FILENO);
  const int saved_out = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);

  Tasks tasks;
  StdoutCapture capture(tasks);
  // From here until the streams are put back, results are only stored. An assertion that failed
  // now would print to a closed or captured output, and its early return would leave the process
  // without its standard streams.
  const base::Error err = capture.Start();
  const bool open_while_captured = !IsClosed(STDOUT_FILENO);
  std::printf("printf ");
  std::fflush(stdout);
  const bool written = ::write(STDOUT_FILENO, "write", 5) == 5;
  const std::string captured = capture.Stop();
  const bool in_closed = IsClosed(STDIN_FILENO);
  const bool out_closed = IsClosed(STDOUT_FILENO);

  ::dup2(saved_in, STDIN_FILENO);  // before any check can print
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(open_while_captured);
  EXPECT_TRUE(written);
  EXPECT_EQ(captured, "printf write");
  EXPECT_TRUE(in_closed);
  EXPECT_TRUE(out_closed);
}

// ---- Source positions ----

SourceLocation Caller(SourceLocation where = SourceLocation::current()) { return where; }

TEST(SourceLocation, IsThePositionOfTheCall) {
  // The default argument is evaluated where Caller is called, so it must be on the same line as
  // __LINE__ for the two to agree.
  EXPECT_EQ(Caller().line(), static_cast<unsigned>(__LINE__));
  const SourceLocation where = Caller();
  EXPECT_TRUE(std::string_view(where.file_name()).ends_with("runner_test.cc")) << where.file_name();
  // Compared with a second query in the same function and not with a literal, because compilers
  // spell function names differently.
  EXPECT_STREQ(where.function_name(), SourceLocation::current().function_name());
}

// ---- Tasks ----

// Whether `address` lies on the calling thread's own stack. Frames are compared by
// __builtin_frame_address, not by the address of a local, which AddressSanitizer
// may move to its own heap to catch uses after return.
bool OnThisThreadsStack(const void* address) {
  // pthread_attr_getstack gives the lowest address and the size, so the stack is the range from
  // low up to, but not including, low + size. If the attributes cannot be read the answer is
  // false, which the first assertion of the test below would show.
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* low = nullptr;
  std::size_t size = 0;
  pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  const auto* begin = static_cast<const char*>(low);
  return address >= begin && address < begin + size;
}

TEST(Tasks, RunsOnAStackOfItsOwnAndWaitsForTheEnd) {
  Tasks tasks;
  // Checks the helper itself first: if it always answered false, the later check that the body
  // left this stack would prove nothing.
  ASSERT_TRUE(OnThisThreadsStack(__builtin_frame_address(0)));
  std::thread::id ran_on;
  bool on_thread_stack = true;
  bool inner_done = false;
  bool inner_done_before_outer_returned = false;
  ASSERT_FALSE(tasks.Run([&] {
    ran_on = std::this_thread::get_id();
    on_thread_stack = OnThisThreadsStack(__builtin_frame_address(0));
    ASSERT_FALSE(tasks.Run([&] {
      // The delay gives a Run that returned early time to show itself: the outer body would then
      // read inner_done while it is still false.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      inner_done = true;
    }));
    inner_done_before_outer_returned = inner_done;
  }));
  // The body has a stack of its own but not a thread of its own, so thread-local state is the same
  // inside and outside.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(on_thread_stack);
  EXPECT_TRUE(inner_done_before_outer_returned);
}

// What FailNow relies on: a body unwound to its top leaves its caller untouched,
// however deep the throw.
TEST(Tasks, ABodyUnwoundToItsTopLeavesItsCallerAlone) {
  Tasks tasks;
  struct Unwind {};
  // It takes itself by reference in order to recurse, so it must stay in place while it is used.
  // Called with 50 it throws from 51 frames down.
  std::function<void(int)> deep = [&deep](int depth) {
    if (depth == 0) throw Unwind{};
    deep(depth - 1);
  };
  std::vector<int> caller_state = {1, 2, 3};
  int caught = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(tasks.Run([&] {
      // The handler is inside the body, so the exception unwinds only the task's stack and does
      // not pass through Run. The loop repeats this to show that the stack can be used again
      // afterwards.
      try {
        deep(50);
      } catch (const Unwind&) {
        ++caught;
      }
    }));
  }
  EXPECT_EQ(caught, 3);
  EXPECT_EQ(caller_state, (std::vector<int>{1, 2, 3}));
}

TEST(Tasks, ReusesItsStacksAndGrowsWithTheNesting) {
  Tasks tasks;
  int runs = 0;
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(tasks.Run([&runs] { ++runs; }));
  EXPECT_EQ(runs, 1000);
  // A body that has ended leaves its stack for the next Run, so a thousand runs in a row need only
  // one.
  EXPECT_EQ(tasks.StackCount(), 1u);

  // Each level waits for the one below it: five levels need five stacks at once,
  // each far from the others.
  std::vector<const char*> frames;
  std::function<void(int)> nest = [&](int depth) {
    // Records where each level's frame lies. nest(5) starts nest(4) through Run and so on down to
    // nest(1), which makes five entries.
    frames.push_back(static_cast<const char*>(__builtin_frame_address(0)));
    if (depth > 1) {
      ASSERT_FALSE(tasks.Run([&nest, depth] { nest(depth - 1); }));
    }
  };
  ASSERT_FALSE(tasks.Run([&nest] { nest(5); }));
  ASSERT_EQ(frames.size(), 5u);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // Neighbouring levels have to be more than 64 << 10 = 65536 bytes apart. Plain nested calls on
    // a shared stack would lie much closer together.
    EXPECT_GT(static_cast<std::size_t>(std::abs(frames[i] - frames[i - 1])), std::size_t{64} << 10) << i;
  }
  EXPECT_EQ(tasks.StackCount(), 5u);

  tasks.Close();
  // Close gives the stacks back but does not end the object's life: the next Run simply makes a
  // new one.
  EXPECT_EQ(tasks.StackCount(), 0u);
  ASSERT_FALSE(tasks.Run([&runs] { ++runs; }));  // usable again after Close
  EXPECT_EQ(runs, 1001);
}

TEST(Tasks, ServesCallersOnSeveralThreadsAtOnce) {
  Tasks tasks;
  constexpr int kCallers = 8;
  constexpr int kRunsEach = 500;
  std::atomic<int> runs{0};
  std::atomic<int> strays{0};  // bodies that ran on a thread other than their caller's
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      const std::thread::id me = std::this_thread::get_id();
      for (int i = 0; i < kRunsEach; ++i) {
        // A plain int is enough, because the nested body runs on this same thread and has ended
        // before the value is read.
        int inner = 0;
        EXPECT_FALSE(tasks.Run([&] {
          EXPECT_FALSE(tasks.Run([&] {
            if (std::this_thread::get_id() != me) strays.fetch_add(1);
            ++inner;
          }));
          runs.fetch_add(1);
        }));
        EXPECT_EQ(inner, 1);  // the nested body ended before its caller's Run returned
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // Only the outer bodies are counted, 8 × 500 = 4000; the nested ones are checked through inner.
  EXPECT_EQ(runs.load(), kCallers * kRunsEach);
  EXPECT_EQ(strays.load(), 0);
  // Each caller needs two stacks at once, one for each level, so eight callers need 16 at most. It
  // may be fewer when they do not all overlap, hence no exact number.
  EXPECT_LE(tasks.StackCount(), static_cast<std::size_t>(2 * kCallers));
}

// Close waits for a body that another thread is running through Run: the runner
// frees what such a body may still use only afterwards.
TEST(Tasks, CloseWaitsForABodyAnotherThreadRuns) {
  Tasks tasks;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::thread other([&] {
    EXPECT_FALSE(tasks.Run([&] {
      started = true;
      // Keeps the body running while the main thread, which waits for started, enters Close.
      // Without that wait Close could come before the body and find nothing to wait for.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
    }));
  });
  while (!started) std::this_thread::yield();
  tasks.Close();
  // Checked before the join, which would itself wait for the body and hide a Close that returned
  // too early.
  EXPECT_TRUE(ended);
  other.join();
}

}  // namespace
}  // namespace runner::internal
