/*
 * Pins down how record::KindOf sorts C++ types into kinds, above all where a type could fit more
 * than one rule. Small sample types supply the hook, record and no-match cases, and a table pairs
 * each classification with the kind expected. KindOf is consteval, so the table's results are
 * worked out during compilation; the loop at the end only compares them at run time.
 */
#include "record/kind.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using record::Kind;
using record::KindOf;

using Bytes = std::pair<std::vector<std::uint8_t>, std::error_code>;

struct Plain {
  int value;
  static constexpr auto Fields() { return std::tuple{record::Field(&Plain::value, "Value")}; }
};

// The ways a masking type can look like something else besides having the hook.
struct Hooked {
  explicit operator std::string() const { return "held"; }
  Bytes MarshalText() const { return {}; }
};
// Fits both TextMarshaler and Record, so the order of those two rules alone decides: with Record
// tried first, this would be kRecord and its held member would be encoded as a field.
struct HookedRecord {
  std::string held;
  Bytes MarshalText() const { return {}; }
  static constexpr auto Fields() { return std::tuple{record::Field(&HookedRecord::held, "Held")}; }
};
// IsText compares exact types, so deriving from std::string does not make this text; without the
// hook it would be kOther.
struct HookedText : std::string {
  Bytes MarshalText() const { return {}; }
};
struct HookedSequence : std::vector<char> {
  Bytes MarshalText() const { return {}; }
};

struct Nothing {};

struct Row {
  const char* type;
  Kind got;
  Kind want;
};

TEST(Kind, TheFirstRuleThatFitsDecides) {
  // Only the outermost type counts: std::optional<Hooked> has no MarshalText of its own, so it is
  // kOptional. std::nullptr_t is kOther because std::is_pointer_v is false for it.
  const Row rows[] = {
      {"a hooked type", KindOf<Hooked>(), Kind::kHooked},
      {"a record with the hook", KindOf<HookedRecord>(), Kind::kHooked},
      {"a string with the hook", KindOf<HookedText>(), Kind::kHooked},
      {"a vector with the hook", KindOf<HookedSequence>(), Kind::kHooked},
      {"a record", KindOf<Plain>(), Kind::kRecord},
      {"an optional hooked type", KindOf<std::optional<Hooked>>(), Kind::kOptional},
      {"an optional string", KindOf<std::optional<std::string>>(), Kind::kOptional},
      {"std::string", KindOf<std::string>(), Kind::kText},
      {"std::string_view", KindOf<std::string_view>(), Kind::kText},
      {"const char*", KindOf<const char*>(), Kind::kText},
      {"char*", KindOf<char*>(), Kind::kText},
      {"char[4]", KindOf<char[4]>(), Kind::kText},
      {"const char[4]", KindOf<const char[4]>(), Kind::kText},
      {"bool", KindOf<bool>(), Kind::kBool},
      {"char", KindOf<char>(), Kind::kInteger},
      {"std::uint8_t", KindOf<std::uint8_t>(), Kind::kInteger},
      {"int", KindOf<int>(), Kind::kInteger},
      {"unsigned long long", KindOf<unsigned long long>(), Kind::kInteger},
      {"float", KindOf<float>(), Kind::kFloat},
      {"long double", KindOf<long double>(), Kind::kFloat},
      {"a map keyed by string", KindOf<std::map<std::string, Hooked>>(), Kind::kStringMap},
      {"a map with a transparent less", KindOf<std::map<std::string, int, std::less<>>>(), Kind::kStringMap},
      {"a map in descending order", KindOf<std::map<std::string, int, std::greater<>>>(), Kind::kOther},
      {"a map keyed by int", KindOf<std::map<int, int>>(), Kind::kOther},
      {"a vector of hooked types", KindOf<std::vector<Hooked>>(), Kind::kSequence},
      {"a std::array", KindOf<std::array<int, 3>>(), Kind::kSequence},
      {"a pointer to a hooked type", KindOf<const Hooked*>(), Kind::kPointer},
      {"a pointer to int", KindOf<int*>(), Kind::kPointer},
      {"const void*", KindOf<const void*>(), Kind::kPointer},
      {"std::nullptr_t", KindOf<std::nullptr_t>(), Kind::kOther},
      {"a plain struct", KindOf<Nothing>(), Kind::kOther},
  };
  // The casts make a mismatch print as enumerator positions, such as 0 for kHooked and 10 for
  // kOther. EXPECT_EQ carries on after a failure, so one run reports every wrong row by its label.
  for (const Row& row : rows) EXPECT_EQ(static_cast<int>(row.got), static_cast<int>(row.want)) << row.type;
}

}  // namespace
