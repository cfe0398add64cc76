/*
 * Makes subtest names printable and hands out distinct ones. Names and patterns go through one
 * loop, Rewrite, which copies runs of plain ASCII whole and decodes the rest as UTF-8 one
 * character at a time; sharing it is what keeps a pattern in step with the names it has to match.
 * Unique looks a candidate up in a hash table and extends it with suffixes until the lookup adds a
 * new entry. The table's slots may move, but entries and their text stay put in an arena, so views
 * already handed out survive growth.
 */
#include "runner/internal/names.h"

#include <cstdio>
#include <functional>
#include <new>

#include "base/utf8.h"

namespace runner::internal {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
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
      {0x00, 0x1f},     {0x7f, 0x9f},     {0xad, 0xad},     {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},   {0x70f, 0x70f},   {0x180e, 0x180e}, {0x200b, 0x200f},   {0x202a, 0x202e},
      {0x2060, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffb}, {0xe0000, 0xe007f},
  };
  for (const Range& range : kHidden) {
    if (r >= range.first && r <= range.last) return false;
  }
  return true;
}

void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    default:
      break;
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

    const base::utf8::Decoded d = base::utf8::Decode(name);
    if (!d.valid) {  // a stray byte
      char buffer[8];
      // Going through unsigned char keeps a negative char from being sign-extended to eight hex
      // digits, which would be cut off by the buffer.
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(name[0])));
      if (escape_backslash) out += '\\';
      out += buffer;
      // Only one byte is dropped, so a valid character right after the stray byte is still
      // decoded.
      name.remove_prefix(1);
      continue;
    }
    // Must come before the printable test: tab and newline are also in its first hidden range and
    // would be escaped instead of becoming "_".
    if (IsSpace(d.code)) {
      out += '_';
    } else if (!IsPrintable(d.code)) {
      if (escape_backslash) out += '\\';
      AppendEscaped(out, d.code);
    } else {
      out.append(name.substr(0, d.size));
    }
    name.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string RewriteName(std::string_view name) { return Rewrite(name, false); }

std::string_view RewriteName(std::string_view name, std::string& storage) {
  for (const char c : name) {
    if (!IsPlainByte(c)) return storage = Rewrite(name, false);
  }
  return name;
}

std::string RewritePattern(std::string_view pattern) { return Rewrite(pattern, true); }

UniqueNames::Entry& UniqueNames::Find(std::string_view name, bool& added) {
  // Checked before probing because the probe loop ends only at a match or a free slot. A table of
  // 16 holds 12 names; the 13th doubles it, and an empty table grows on first use.
  if ((count_ + 1) * 4 > table_.size() * 3) Grow();
  const std::size_t hash = std::hash<std::string_view>{}(name);
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = table_[i];
    if (slot.entry == nullptr) {
      void* memory = memory_.Allocate(sizeof(Entry) + name.size(), alignof(Entry));
      char* text = static_cast<char*>(memory) + sizeof(Entry);
      name.copy(text, name.size());
      // The entry's name views the copy in the arena, so Unique may pass a view of its local
      // string.
      slot = {hash, new (memory) Entry{{text, name.size()}, 0}};
      ++count_;
      added = true;
      return *slot.entry;
    }
    if (slot.hash == hash && slot.entry->name == name) {
      added = false;
      return *slot.entry;
    }
  }
}

void UniqueNames::Grow() {
  // The size starts at 16 and doubles, staying a power of two as the masks require.
  std::vector<Slot> old(table_.empty() ? 16 : table_.size() * 2, Slot{0, nullptr});
  old.swap(table_);
  const std::size_t mask = table_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == nullptr) continue;
    std::size_t i = slot.hash & mask;
    while (table_[i].entry != nullptr) i = (i + 1) & mask;
    table_[i] = slot;
  }
}

// A new name leaves with `next` 1, so its first repeat gets "#01". An empty name skips that return
// and uses its initial 0, giving "#00". A taken candidate counts its own repeats: a caller's "#00"
// after that becomes "#00#01".
std::string_view UniqueNames::Unique(std::string_view name) {
  std::string suffixed;  // the name with the suffixes so far; only for a repeated or empty one
  std::string_view candidate = name;
  for (bool empty = name.empty();; empty = false) {
    bool added;
    Entry& entry = Find(candidate, added);
    if (added && !empty) {
      entry.next = 1;
      return entry.name;
    }
    const int suffix = entry.next++;
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "#%02d", suffix);
    if (suffixed.empty()) suffixed = name;
    suffixed += buffer;
    candidate = suffixed;
  }
}

}  // namespace runner::internal
