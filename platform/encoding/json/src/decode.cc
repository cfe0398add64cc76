/*
 * Picks the member of a JSON object that fills one record field. FindMember tries the exact name
 * first, then a name that differs only in ASCII letter case, while the helpers decide which field
 * may claim such a member. The pointer it returns leads into the given member list and lives no
 * longer than that list.
 */
#include "json/decode.h"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace json::internal {
namespace {

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldCase(x) == FoldCase(y); });
}

bool NamesAField(std::string_view key, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

// True when an earlier field folds to the same name: that field takes the
// case-folded members, so two fields never fill from one member.
bool FoldsLikeAnEarlierField(std::span<const std::string_view> names, std::size_t field) {
  return std::any_of(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(field),
                     [&](std::string_view earlier) { return EqualFold(earlier, names[field]); });
}

}  // namespace

const Value* FindMember(const Value::object_t& members, std::span<const std::string_view> names, std::size_t field) {
  const std::string_view name = names[field];
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  if (FoldsLikeAnEarlierField(names, field)) return nullptr;
  const Value* found = nullptr;
  // The loop runs to the end, so the last folded match wins: for the field Name,
  // {"name":1,"NaMe":2} yields 2. A key that is another field's exact name is left to that field.
  for (const auto& [key, value] : members) {
    if (EqualFold(key, name) && !NamesAField(key, names)) found = &value;
  }
  return found;
}

}  // namespace json::internal
