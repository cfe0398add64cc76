// Tests of the registration-table reader. The tool as a whole is exercised by the
// test program's build, whose entry includes the tables it writes, and by
// tests/tables/.
#include "scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::tables {
namespace {

using Names = std::vector<std::string>;

Names QualifiedNames(const std::vector<Found>& found) {
  Names names;
  for (const Found& f : found)
    names.push_back((f.scope.empty() ? "" : f.scope + "::") + f.name + "@" + std::to_string(f.line));
  return names;
}

TEST(Scan, FindsDefinitionsAtNamespaceScopeInSourceOrder) {
  const std::string source = R"cc(#include "runner/runner.h"
#define NOT_A_TEST \
  void TestInAMacro(runner::T& t) {}
namespace unit {
// void TestInAComment(runner::T& t) {}
/* void TestInABlockComment(runner::T& t) {} */
void TestSecondInFile(runner::T& t) {
  const char* text = "void TestInAString(runner::T& t) {}";
  auto raw = R"x(void TestInARawString(runner::T& t) { ")" })x";
  int separated = 1'000'000;
  char brace = '{';
}
const char* kRaw = R"x(")} void TestInARawString(runner::T& t) {}")x";
void Testable(runner::T& t) {}
void TestMain(runner::Main& m) {}
void TestDeclaredOnly(runner::T& t);
struct Fixture {
  void TestMember(runner::T& t) {}
};
void Fixture::TestMember(runner::T& t) {}
std::vector<int> TestCases() { return {}; }
void Test_underscore(::runner::T&) {}
namespace inner {
void Test(runner::T &) noexcept {}
}  // namespace inner
extern "C++" {
void Example() {}
}
void ExampleSum(void) {}
}  // namespace unit
void TestAtGlobalScope(runner::T& t) {}
)cc";
  auto [scan, err] = Scan("a_test.cc", source);
  ASSERT_FALSE(err) << err.Message();
  // Fixture::TestMember is absent although it is defined at namespace scope, because its name is
  // qualified by a class. TestCases neither takes the handle nor returns void, so it is passed
  // over without an error. TestDeclaredOnly has no body.
  EXPECT_EQ(QualifiedNames(scan.tests), (Names{"unit::TestSecondInFile@7", "unit::Test_underscore@22",
                                               "unit::inner::Test@24", "TestAtGlobalScope@31"}));
  EXPECT_EQ(QualifiedNames(scan.examples), (Names{"unit::Example@27", "unit::ExampleSum@29"}));
  EXPECT_TRUE(scan.outputs.empty());
}

// What the compiler never sees is no test: a group under a literal false condition.
// Any other condition may hold, so its tests count.
TEST(Scan, SkipsTheGroupsOfLiteralConditions) {
  const std::string source = R"cc(namespace unit {
#if 0
void TestDisabled(runner::T& t) { t.Errorf("it's off"); }
#  if 1
void TestNestedInDisabled(runner::T& t) {}
#  endif
#elif 1  // taken
void TestInElif(runner::T& t) {}
#else
void TestInElseOfTaken(runner::T& t) {}
#endif
#if (1)
void TestInIf1(runner::T& t) {}
#elif 1
void TestInLaterElif(runner::T& t) {}
#endif
#if false /* off */ \
  // continued
void TestInIfFalse(runner::T& t) {}
#else
void TestInElse(runner::T& t) {}
#endif
#ifdef __linux__
void TestOnLinux(runner::T& t) {}
#else
void TestElsewhere(runner::T& t) {}
#endif
#if defined(FEATURE)
void TestWithFeature(runner::T& t) {}
#endif
}  // namespace unit
)cc";
  auto [scan, err] = Scan("a_test.cc", source);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QualifiedNames(scan.tests),
            (Names{"unit::TestInElif@8", "unit::TestInIf1@13", "unit::TestInElse@21", "unit::TestOnLinux@24",
                   "unit::TestElsewhere@26", "unit::TestWithFeature@29"}));
}

// A definition is read backwards from its body, so that neither the head of a
// function nor what came before it hides a test.
TEST(Scan, ReadsEachHeadFromItsBrace) {
  // In the constructors the brace of b_{2} comes before the body's own brace, so a reader that
  // takes the first "{" for the body loses its place. TestReturnsAnInt differs from a test in both
  // its parameters and its return type, and ExampleRecord returns an int: such functions are taken
  // for helpers and ignored, not rejected.
  const std::string source = R"cc(namespace unit {
auto TestTrailing(runner::T& t) -> void {}
void TestAfterTrailing([[maybe_unused]] runner::T& t) {}
Fixture::Fixture() : a_(1), b_{2} {}
void TestAfterConstructor(runner::T& t) {}
Fixture::Fixture(int) : b_{2} {}
namespace inner {
void TestInNamespaceAfterConstructor(runner::T& t) {}
}
auto TestReturnsAnInt(runner::T& t, int n) -> int { return n; }
int ExampleRecord() { return 1; }
[[gnu::noinline]] void TestWithAttribute(runner::T& t) {}
}  // namespace unit
)cc";
  auto [scan, err] = Scan("a_test.cc", source);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QualifiedNames(scan.tests),
            (Names{"unit::TestTrailing@2", "unit::TestAfterTrailing@3", "unit::TestAfterConstructor@5",
                   "unit::inner::TestInNamespaceAfterConstructor@8", "unit::TestWithAttribute@12"}));
  EXPECT_TRUE(scan.examples.empty());
}

TEST(Scan, FindsExpectedOutputs) {
  const std::string source = R"cc(namespace docs {
void Example_a() {}
extern const std::string_view Example_a_output = "a\n" "b\n";
void Example_b() {}
extern const std::string_view Example_b_unordered_output;
const std::string_view Example_b_unordered_output{"x"};
const std::string_view mentions = Example_a_output;
}  // namespace docs
)cc";
  auto [scan, err] = Scan("doc_test.cc", source);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QualifiedNames(scan.examples), (Names{"docs::Example_a@2", "docs::Example_b@4"}));
  EXPECT_EQ(QualifiedNames(scan.outputs), (Names{"docs::Example_a_output@3", "docs::Example_b_unordered_output@6"}));
}

TEST(Scan, RejectsWhatWouldNotRun) {
  const struct {
    std::string source;
    std::string error;
  } cases[] = {
      {"namespace {\nvoid TestHidden(runner::T& t) {}\n}",
       "x.cc:2: TestHidden is in an unnamed namespace, where the entry cannot call it"},
      {"static void TestStatic(runner::T& t) {}",
       "x.cc:1: TestStatic is static: the entry can call only a plain function defined in its file"},
      {"inline void TestInline(runner::T& t) {}", "x.cc:1: TestInline is inline: the entry can call only"},
      {"template <class X> void TestTemplate(runner::T& t) {}", "x.cc:1: TestTemplate is template"},
      {"void TestTwo(runner::T& t, int n) {}",
       "x.cc:1: TestTwo has the wrong parameters: write it void TestTwo(runner::T& t)"},
      {"void TestByValue(runner::T t) {}", "x.cc:1: TestByValue has the wrong parameters"},
      {"void TestConst(const runner::T& t) {}", "x.cc:1: TestConst has the wrong parameters"},
      {"void ExampleArgs(int n) {}", "x.cc:1: ExampleArgs has the wrong parameters: write it void ExampleArgs()"},
      {"bool TestReturnsABool(runner::T& t) { return true; }",
       "x.cc:1: TestReturnsABool does not return void: write it void TestReturnsABool(runner::T& t)"},
      {"auto TestReturnsAnInt(runner::T& t) -> int { return 1; }", "x.cc:1: TestReturnsAnInt does not return void"},
      {"#endif", "x.cc:1: an #endif without its #if"},
      {"#if 0\n#else\n#else", "x.cc:3: an #else after its #else"},
      {"namespace a {\n#if X\n}", "x.cc:2: an #if without its #endif"},
      {"namespace a {\n\nconst std::string_view Example_x_output = \"x\";\n}",
       "x.cc:3: Example_x_output is not extern: write extern const std::string_view Example_x_output"},
      {"extern const std::string Example_x_output = \"x\";", "x.cc:1: Example_x_output must be a std::string_view"},
      {"namespace {\nextern const std::string_view Example_x_output = \"x\";\n}",
       "x.cc:2: Example_x_output is in an unnamed namespace, where the entry cannot read it"},
      {"namespace a {\nvoid TestA(runner::T& t) {", "x.cc:2: a \"{\" that is never closed"},
      {"namespace a {\n", "x.cc:1: a namespace that is never closed"},
      {"}", "x.cc:1: a \"}\" without its \"{\""},
      {"/* open", "x.cc:1: a comment that does not end"},
      {"const char* s = \"open\n\";", "x.cc:1: a literal that does not end"},
      {"auto s = R\"x(open", "x.cc:1: a raw string that does not end"},
  };
  for (const auto& c : cases) {
    auto [scan, err] = Scan("x.cc", c.source);
    // The assertion ends the whole test, so the cases after a source that is wrongly accepted are
    // not tried. The streamed source tells which one it was.
    ASSERT_TRUE(err) << c.source;
    EXPECT_TRUE(err.Message().starts_with(c.error)) << c.source << "\n  gave: " << err.Message();
  }
}

// Scans a source that is expected to be valid. It uses EXPECT and not ASSERT because the ASSERT
// macros return without a value and so compile only in functions that return void.
FileScan Scanned(std::string_view file, std::string_view source) {
  auto [scan, err] = Scan(file, source);
  EXPECT_FALSE(err) << err.Message();
  return scan;
}

TEST(Assemble, TestsOfEveryFileThenExamplesWithTheirOutputs) {
  // TestB stands before TestA to show that the order comes from the source and is not sorted by
  // name. The second file also defines a test, which has to follow those of the first file and not
  // be mixed with its own examples.
  const FileScan unit = Scanned("unit_test.cc",
                                "namespace u {\nvoid TestB(runner::T& t) {}\nvoid TestA(runner::T& t) {}\n}");
  const FileScan docs = Scanned("doc_test.cc",
                                "namespace d {\nvoid TestInDocs(runner::T& t) {}\nvoid ExampleSet() {}\n"
                                "extern const std::string_view ExampleSet_unordered_output = \"b\\na\";\n"
                                "void Example_list() {}\n"
                                "extern const std::string_view Example_list_output = \"x\";\n}");
  auto [tables, err] = Assemble({unit, docs});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(QualifiedNames(tables.tests), (Names{"u::TestB@2", "u::TestA@3", "d::TestInDocs@2"}));
  // An assertion, because the lines below index both elements.
  ASSERT_EQ(tables.examples.size(), 2u);
  EXPECT_EQ(tables.examples[0].function.name, "ExampleSet");
  // The kind of comparison is read from the constant's name. ExampleSet_unordered_output also ends
  // in _output, so the longer ending has to be recognized for the constant to be paired with
  // ExampleSet.
  EXPECT_EQ(tables.examples[0].output, "ExampleSet_unordered_output");
  EXPECT_TRUE(tables.examples[0].unordered);
  EXPECT_EQ(tables.examples[1].output, "Example_list_output");
  EXPECT_FALSE(tables.examples[1].unordered);
}

TEST(Assemble, RejectsMissingOutputsAndRepeatedNames) {
  // Each string in sources becomes one file. The last case uses two namespaces on purpose:
  // a::TestX and b::TestX are different functions to the compiler, but the tables register the
  // bare name, so the runner could not tell them apart. Where two definitions clash, the message
  // stands at the later one and points to the earlier.
  const struct {
    std::vector<std::string> sources;
    std::string error;
  } cases[] = {
      {{"namespace d {\nvoid ExampleBare() {}\n}"},
       "f0.cc:2: ExampleBare has no expected output: define extern const std::string_view ExampleBare_output"},
      {{"namespace d {\nvoid ExampleX() {}\n}\nnamespace e {\nextern const std::string_view ExampleX_output = "
        "\"\";\n}"},
       "f0.cc:2: ExampleX has no expected output"},  // the output of another namespace's example
      {{"void ExampleX() {}\nextern const std::string_view ExampleX_output = \"\";\n"
        "extern const std::string_view ExampleX_unordered_output = \"\";"},
       "f0.cc:3: ExampleX has two expected outputs; the other is at f0.cc:2"},
      {{"namespace a {\nvoid TestX(runner::T& t) {}\n}", "namespace b {\n\nvoid TestX(runner::T& t) {}\n}"},
       "f1.cc:3: TestX is defined twice; the other is at f0.cc:2"},
  };
  for (const auto& c : cases) {
    std::vector<FileScan> files;
    // Files are named by position, f0.cc and f1.cc, which the expected messages rely on.
    for (std::size_t i = 0; i < c.sources.size(); ++i)
      files.push_back(Scanned("f" + std::to_string(i) + ".cc", c.sources[i]));
    auto [tables, err] = Assemble(files);
    ASSERT_TRUE(err) << c.error;
    EXPECT_TRUE(err.Message().starts_with(c.error)) << "gave: " << err.Message();
  }
}

TEST(Header, DeclaresAndRegistersEverything) {
  // One function at global scope and several names in a namespace cover both forms of declaration:
  // TestTop gets no namespace block, while the entries for n are declared inside one and referred
  // to as n::TestIn.
  const FileScan file = Scanned(
      "t.cc",
      "void TestTop(runner::T& t) {}\nnamespace n {\nvoid TestIn(runner::T& t) {}\n"
      "void Example_a() {}\nextern const std::string_view Example_a_unordered_output = \"\";\n}");
  auto [tables, err] = Assemble({file});
  ASSERT_FALSE(err) << err.Message();
  // The text is compared whole, blank lines included. Entries carry the bare name beside the
  // qualified function. The examples array is const and not constexpr because it copies
  // string_views that are defined in another file, whose values are not constant expressions here.
  // The empty benchmark and fuzz arrays are still written out, so the entry can name them.
  EXPECT_EQ(Header(tables),
            "// The test program's registration tables, generated by runner_tables from the\n"
            "// test sources: edit those, not this file.\n"
            "#pragma once\n\n"
            "#include <array>\n#include <string_view>\n\n#include \"runner/runner.h\"\n\n"
            "void TestTop(runner::T& t);\n\n"
            "namespace n {\n"
            "void TestIn(runner::T& t);\n"
            "void Example_a();\n"
            "extern const std::string_view Example_a_unordered_output;\n"
            "}  // namespace n\n\n"
            "namespace {\n\n"
            "constexpr std::array<runner::TestEntry, 2> tests = {{\n"
            "    {\"TestTop\", TestTop},  // t.cc:1\n"
            "    {\"TestIn\", n::TestIn},  // t.cc:3\n"
            "}};\n\n"
            "constexpr std::array<runner::BenchmarkEntry, 0> benchmarks = {};\n"
            "constexpr std::array<runner::FuzzEntry, 0> fuzz_targets = {};\n\n"
            "const std::array<runner::ExampleEntry, 1> examples = {{\n"
            "    {\"Example_a\", n::Example_a, n::Example_a_unordered_output, true},  // t.cc:4\n"
            "}};\n\n"
            "}  // namespace\n");
}

}  // namespace
}  // namespace runner::tables
