// assertion/assertion.h: assertions that report through a test handle.
//
//   void TestParse(runner::T& t) {
//     auto [config, err] = Parse(text);
//     assertion::RequireNoError(t, err);           // stops the test on an error
//     assertion::Equal(t, std::string("zone-1"), config.zone);
//     assertion::JSONEq(t, R"({"a": 1})", Encode(config));
//   }
//
// A failed assertion records one message through the handle: a newline, then a
// block of labelled lines ("Error Trace", "Error", "Test"), each a tab, the label and
// a colon padded to the longest label, a tab and the content. Equal and JSONEq let
// the test go on; RequireNoError stops it at once. Each returns whether it passed.
// Called inside a function marked with T::Helper, the message and its Error Trace
// show the first caller that is not a helper.
//
// Equal passes when both values have the same type and compare equal; a byte
// sequence (std::vector<std::uint8_t>) equals only another byte sequence with the
// same bytes. Values are shown in their source-literal ("%#v") form, so a type
// whose printing is masked stays masked in the report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/type_name.h"
#include "runner/runner.h"
#include "runner/source_location.h"
#include "verb/verb.h"

namespace assertion {

namespace internal {

// The labelled block of one failure, without its leading newline.
std::string Block(std::string_view message, std::string_view test_name, runner::Position where);

// Records a failure of `t` at `where` with `message`.
void Fail(runner::T& t, std::string_view message, runner::SourceLocation where);

// A unified, line-by-line difference of two texts, or "" when they are equal.
std::string Diff(std::string_view expected, std::string_view actual);

template <class V>
std::string Shown(const V& value, bool with_type) {
  const std::string literal = verb::Sprintf("%#v", value);
  if (!with_type) return literal;
  return std::string(base::TypeName<V>()) + "(" + literal + ")";
}

// The text that the difference compares: strings by their lines, anything else
// by its source-literal form.
template <class V>
std::string DiffText(const V& value) {
  if constexpr (std::is_same_v<V, std::string>) {
    return value;
  } else {
    return verb::Sprintf("%#v", value);
  }
}

template <class E, class A>
bool ObjectsAreEqual(const E& expected, const A& actual) {
  if constexpr (std::is_same_v<E, A>) {
    return expected == actual;
  } else {
    return false;
  }
}

}  // namespace internal

// Passes when `err` is empty; otherwise reports "Received unexpected error:" with
// the error's full text and stops the test.
template <class Err>
bool RequireNoError(runner::T& t, const Err& err, runner::SourceLocation where = runner::SourceLocation::current()) {
  if (!err) return true;
  t.Fail();  // before the report is made, which may run out of memory
  internal::Fail(t, verb::Sprintf("Received unexpected error:\n%+v", err), where);
  t.FailNow(where);
}

template <class E, class A>
bool Equal(runner::T& t, const E& expected, const A& actual,
           runner::SourceLocation where = runner::SourceLocation::current()) {
  if (internal::ObjectsAreEqual(expected, actual)) return true;
  t.Fail();  // before the report is made, which may run out of memory
  constexpr bool kSameType = std::is_same_v<E, A>;
  const std::string diff = kSameType ? internal::Diff(internal::DiffText(expected), internal::DiffText(actual))
                                     : std::string();
  internal::Fail(t,
                 verb::Sprintf("Not equal: \nexpected: %s\nactual  : %s%s", internal::Shown(expected, !kSameType),
                               internal::Shown(actual, !kSameType), diff),
                 where);
  return false;
}

// Passes when both texts are JSON and denote the same value (member order and
// white space do not matter).
bool JSONEq(runner::T& t, std::string_view expected, std::string_view actual,
            runner::SourceLocation where = runner::SourceLocation::current());

}  // namespace assertion
