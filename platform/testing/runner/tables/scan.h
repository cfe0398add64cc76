// tables/scan.h: the registration tables of a test program, read from its
// test sources.
//
//   auto [tests, err] = Scan("opaque_test.cc", text_of_opaque_test);
//   auto [examples, err2] = Scan("doc_test.cc", text_of_doc_test);
//   auto [tables, err3] = Assemble({tests, examples});
//   std::string header = Header(tables);  // for the entry to include
//
// A test is a function defined at namespace scope as `void TestXxx(runner::T& t)`; a
// usage example is `void ExampleXxx()` together with its expected output, a
// `std::string_view` constant named after it in the same namespace: `ExampleXxx_output`
// (the lines compared in order) or `ExampleXxx_unordered_output` (compared as a set
// of lines). The constant is defined `extern`, because the entry reads it from
// another file. "Xxx" is empty or starts with anything but a lower-case letter:
// `TestParse`, `Test_parse` and `Example_opaqueMap` count, `Testable` does not, and
// neither does `TestMain`, the name of the test-main hook.
//
// Scan reads one file with a small C++ tokenizer: comments, string and character
// literals (raw ones too) and preprocessor lines are skipped, and only definitions at
// namespace scope count, so a `void TestXxx(runner::T&)` inside a class, a function
// body or a comment is none. The branch of an #if group that a literal condition
// (0, 1, false, true) leaves out is skipped as the compiler skips it; under any other
// condition every branch counts, as the tool cannot tell which one is compiled. Each
// definition is read backwards from its body's brace, so a trailing return type or
// a constructor's initializers before it hide nothing. Whatever would silently not
// run is an error with its file and line: such a function in an unnamed namespace
// or declared `static`, one with other parameters, a test that takes the handle but
// does not return void, an example without an expected output, an output constant
// that is not an extern std::string_view, a name defined twice.
//
// Assemble puts the files together in the order given: the tests of every file, then
// the examples of every file, each file from top to bottom. Header writes the tables
// as a C++ header for the entry: the declarations it needs, then, in an unnamed
// namespace, the arrays `tests`, `benchmarks`, `fuzz_targets` and `examples`.
// Benchmark and fuzz tables stay empty: the runner has no handle for them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace runner::tables {

// A function or constant found in a source file.
struct Found {
  std::string scope;  // the enclosing namespaces, "a::b"; "" at global scope
  std::string name;
  std::string file;
  int line = 0;
  bool external = false;  // constants: defined or declared `extern`
};

struct FileScan {
  std::vector<Found> tests;
  std::vector<Found> examples;
  std::vector<Found> outputs;  // definitions of ..._output constants
};

base::Result<FileScan> Scan(std::string_view file, std::string_view text);

struct Example {
  Found function;
  std::string output;  // the constant's name
  bool unordered = false;
};

struct Tables {
  std::vector<Found> tests;
  std::vector<Example> examples;
};

// Pairs each example with its output and checks that no name is defined twice.
base::Result<Tables> Assemble(const std::vector<FileScan>& files);

std::string Header(const Tables& tables);

}  // namespace runner::tables
