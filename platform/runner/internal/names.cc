/*
 * Turns raw text into names that print on one line and do not repeat. Rewriting decodes the text
 * one UTF-8 character at a time, makes blanks underscores and writes hidden characters and
 * undecodable bytes as escapes; names and patterns share that path, so that a pattern is changed
 * the same way as the names it is matched against. Uniqueness is a separate step: an
 * open-addressing hash table remembers the names handed out, and a repeated one gets a numbered
 * suffix. The table's slots, its entries and one shared text buffer refer to each other by index
 * and offset, so they must change together.
 */
#include "runner/internal/names.h"

#include <cstdint>
#include <cstdio>
#include <functional>

namespace runner::internal {
namespace {

struct Decoded {
  char32_t rune;
  std::size_t size;  // 0: not UTF-8 at this byte
};

// The UTF-8 character at the start of `text` (not empty). Overlong forms,
// surrogates and values past U+10FFFF do not decode.
Decoded DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t size;
  char32_t rune;
  char32_t min;
  // 0xc0 and 0xc1 could only begin overlong forms, and 0xf5 and up would pass U+10FFFF, so neither
  // counts as a lead byte.
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2, rune = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3, rune = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4, rune = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Must come before the loop, which reads `size` bytes without checking the length again.
  if (text.size() < size) return {0, 0};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    rune = (rune << 6) | (byte(i) & 0x3f);
  }
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return {0, 0};
  return {rune, size};
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// Control and format characters: they print nothing, or move the cursor, or
// reorder the text around them.
bool IsPrintable(char32_t r) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x00, 0x1f},     {0x7f, 0x9f},     {0xad, 0xad},     {0x600, 0x605},   {0x61c, 0x61c},
      {0x6dd, 0x6dd},   {0x70f, 0x70f},   {0x180e, 0x180e}, {0x200b, 0x200f}, {0x202a, 0x202e},
      {0x2060, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xe0000, 0xe007f},
  };
  for (const Range& range : kHidden) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    default: break;
  }
  char buffer[16];
  if (r < 0x80) {
    std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(r));
  } else if (r <= 0xffff) {
    std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buffer;
}

// Printable ASCII other than the blank: kept as it is.
bool IsPlainByte(char c) { return c > ' ' && c < 0x7f; }

}  // namespace

namespace {

// `escape_backslash`: the escapes written for a pattern match themselves, so their
// backslash is doubled.
std::string Rewrite(std::string_view name, bool escape_backslash) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    // Most names are plain text: take each run of it in one piece.
    std::size_t plain = 0;
    while (plain < name.size() && IsPlainByte(name[plain])) ++plain;
    out.append(name.substr(0, plain));
    name.remove_prefix(plain);
    if (name.empty()) break;

    const Decoded d = DecodeRune(name);
    // Drops one byte and decodes afresh from the next, so e2 followed by "A" becomes \xe2A.
    if (d.size == 0) {  // a stray byte
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(name[0])));
      if (escape_backslash) out += '\\';
      out += buffer;
      name.remove_prefix(1);
      continue;
    }
    // Tested before IsPrintable, whose hidden ranges also hold tab, newline and U+0085; the other
    // order would escape them.
    if (IsSpace(d.rune)) {
      out += '_';
    } else if (!IsPrintable(d.rune)) {
      if (escape_backslash) out += '\\';
      AppendEscaped(out, d.rune);
    } else {
      out.append(name.substr(0, d.size));
    }
    name.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string RewriteName(std::string_view name) { return Rewrite(name, false); }

std::string RewritePattern(std::string_view pattern) { return Rewrite(pattern, true); }

UniqueNames::Entry& UniqueNames::Find(std::string_view name, bool& added) {
  // Keeps at least a quarter of the slots free, which is what ends the probe below. With 16 slots,
  // the 13th name grows the table first.
  if ((entries_.size() + 1) * 4 > table_.size() * 3) Grow();
  const std::size_t hash = std::hash<std::string_view>{}(name);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    if (table_[slot] == 0) {
      // Slots hold the entry's index plus one, since 0 marks a free slot.
      table_[slot] = entries_.size() + 1;
      // Stores an offset, not a view, because appending can move the text.
      entries_.push_back({hash, text_.size(), name.size(), 0});
      text_.append(name);
      added = true;
      return entries_.back();
    }
    Entry& entry = entries_[table_[slot] - 1];
    if (entry.hash == hash && std::string_view(text_).substr(entry.offset, entry.size) == name) {
      added = false;
      return entry;
    }
  }
}

void UniqueNames::Grow() {
  // The size stays a power of two, as `hash & mask` requires.
  table_.assign(table_.empty() ? 16 : table_.size() * 2, 0);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t slot = entries_[i].hash & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = i + 1;
  }
}

// "a" three times gives "a", "a#01", "a#02". A suffixed name is looked up too: if "a#01" is
// already taken, the second "a" becomes "a#01#01". An empty name is never returned; its count
// starts at 0, giving "#00", then "#01".
std::string UniqueNames::Unique(std::string name) {
  for (bool empty = name.empty();; empty = false) {
    bool added;
    Entry& entry = Find(name, added);
    if (added && !empty) {
      entry.next = 1;
      return name;
    }
    // `entry` is used up here, before the next Find, whose push_back may move the entries.
    const int suffix = entry.next++;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "#%02d", suffix);
    name += buffer;
  }
}

}  // namespace runner::internal
