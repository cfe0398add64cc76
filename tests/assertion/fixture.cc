// A program whose tests fail each assertion in each way it can, so that the golden
// files pin the exact reports. Source lines of the assertions show in those files.
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "assertion/assertion.h"
#include "base/error.h"
#include "hushval/opaque.h"
#include "runner/runner.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each failure has a subtest of its own, because the failing call is meant to end the body it runs
// in; in a shared body the second would go unseen.
void TestRequireNoErrorStops(runner::T& t) {
  t.Run("error_code", [](runner::T& t) {
    assertion::RequireNoError(t, std::error_code());
    assertion::RequireNoError(t, std::make_error_code(std::errc::permission_denied));
    t.Errorf("not reached");
  });
  t.Run("error_value", [](runner::T& t) {
    assertion::RequireNoError(t, base::Error::New("decode: bad member at .Censored[2]"));
    t.Errorf("not reached");
  });
}

void TestEqualReports(runner::T& t) {
  assertion::Equal(t, std::string("same"), std::string("same"));
  assertion::Equal(t, std::string("line one\nline two\nline three"), std::string("line one\nline 2\nline three"));
  // The mask's own text against a masked value: they read alike but differ in type.
  assertion::Equal(t, std::string("[REDACTED]"), hushval::String("hunter2"));
  // 0x5b and 0x5d are the characters "[" and "]", so this pair has equal content in different
  // types.
  assertion::Equal(t, Bytes{0x5b, 0x5d}, std::string("[]"));
  assertion::Equal(t, Bytes{0x5b, 0x5d}, Bytes{0x5b, 0x5e});
  // Two different secrets that render as the same mask.
  assertion::Equal(t, hushval::String("a"), hushval::String("b"));
  // Reached only if a failed Equal lets the test go on, unlike RequireNoError.
  t.Logf("every comparison ran");
}

void TestJSONEqReports(runner::T& t) {
  // Differs only in key order and spacing. The next two each have one side that does not parse,
  // and the last compares valid documents with unequal members.
  assertion::JSONEq(t, R"({"a": 1, "b": [true, null]})", R"({"b":[true,null],"a":1})");
  assertion::JSONEq(t, R"({"a": 1)", R"({"a": 1})");
  assertion::JSONEq(t, R"({"a": 1})", "not json");
  assertion::JSONEq(t, R"({"opaque":"[REDACTED]","plain":"plain"})", R"({"opaque":"opaque","plain":"plain"})");
}

void TestAllPass(runner::T& t) {
  assertion::RequireNoError(t, base::Error());
  assertion::Equal(t, Bytes{1, 2}, Bytes{1, 2});
  assertion::Equal(t, hushval::String("x"), hushval::String("x"));
  assertion::JSONEq(t, "[1, 2]", "[1,2]");
}

// A helper of the test's own: its failures show the caller's line.
void CheckMasked(runner::T& t, const hushval::String& value) {
  // Has to come before the assertions, whose failures it affects.
  t.Helper();
  assertion::Equal(t, std::string("[MASKED]"), value.ToString());
  // The source form is a quoted string and so a JSON document itself; it parses, and the report is
  // about its value.
  assertion::JSONEq(t, R"("[MASKED]")", value.SourceString());
}

void TestThroughAHelper(runner::T& t) { CheckMasked(t, hushval::String("held")); }

// Set on a thread, operator new fails there as it does when the system maps no
// more memory.
thread_local bool out_of_memory = false;

// Assertions that fail where their report cannot be made, in a test that takes
// std::bad_alloc as the outcome of the path it checks: each fails the test all the
// same.
void TestFailuresWithoutMemory(runner::T& t) {
  const auto without_memory = [](auto check) {
    try {
      out_of_memory = true;
      check();
    } catch (const std::bad_alloc&) {
    }
    out_of_memory = false;
  };
  t.Run("Equal", [&](runner::T& t) { without_memory([&t] { assertion::Equal(t, 1, 2); }); });
  t.Run("RequireNoError", [&](runner::T& t) {
    const std::error_code err = std::make_error_code(std::errc::permission_denied);
    without_memory([&] { assertion::RequireNoError(t, err); });
  });
}

constexpr runner::TestEntry kTests[] = {
    {"TestRequireNoErrorStops", TestRequireNoErrorStops},
    {"TestEqualReports", TestEqualReports},
    {"TestJSONEqReports", TestJSONEqReports},
    {"TestAllPass", TestAllPass},
    {"TestThroughAHelper", TestThroughAHelper},
    {"TestFailuresWithoutMemory", TestFailuresWithoutMemory},
};

}  // namespace

int main(int argc, char** argv) {
  runner::Main m(std::span<const char* const>(const_cast<const char* const*>(argv), static_cast<std::size_t>(argc)),
                 kTests, {}, {}, {});
  return m.Run();
}

// The program's allocation functions, for out_of_memory; the rest as the C++
// library's default ones are.
void* operator new(std::size_t size) {
  if (out_of_memory) throw std::bad_alloc();
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
// g++ takes the free here for a mismatch with new where it inlines a delete expression.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
