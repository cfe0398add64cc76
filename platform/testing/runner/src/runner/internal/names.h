// runner/internal/names.h: subtest names as the reports show them.
//
//   RewriteName("two words\x01")   // "two_words\x01" (the four characters \ x 0 1)
//   UniqueNames names;
//   names.Unique("case")           // "case"
//   names.Unique("case")           // "case#01"
//   names.Unique("")               // "#00"
//
// RewriteName makes a name printable on one line: white space (ASCII and the
// Unicode blanks) becomes "_", and a character that does not print (a control
// character, a format character such as a zero-width space, a byte that is not
// UTF-8) is written as a double-quoted literal would write it, without the quotes:
// "\a", "\x1b", "\u200b", "\xff". Everything else is kept, "/" included.
//
// UniqueNames hands out each name once: a name seen before gets "#01", "#02", ...
// appended, and an empty name becomes "#00". A name that collides with an earlier
// suffixed one is suffixed again ("a#01" given after "a", "a" gives "a#01#01"). One
// instance serves the children of one parent; the names it hands out stay valid as
// long as it lives. Not thread-safe.
//
// Internal to the runner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/arena.h"

namespace runner::internal {

std::string RewriteName(std::string_view name);

// The same without a copy when there is nothing to rewrite, as for most names:
// `name` itself, or the rewritten text, kept in `storage`.
std::string_view RewriteName(std::string_view name, std::string& storage);

// The same for a regular expression meant to match rewritten names: white space
// becomes "_", and a character that does not print becomes the expression that
// matches its escape ("\\x1b" matches the four characters \ x 1 b).
std::string RewritePattern(std::string_view pattern);

// Every subtest asks it once, so it allocates little per name: each name is kept
// once, with its entry, in an arena, and an open-addressing table of the entries
// finds them.
class UniqueNames {
 public:
  std::string_view Unique(std::string_view name);

 private:
  struct Entry {
    std::string_view name;  // its text follows the entry in memory_
    int next;               // the suffix the name gets next time
  };
  // The hash is kept in the slot, so that a lookup reads no entry but the one it finds.
  struct Slot {
    std::size_t hash;
    Entry* entry;  // null for a free slot
  };

  // The entry of `name`, added with `next` 0 when there is none; `added` says which.
  Entry& Find(std::string_view name, bool& added);
  void Grow();

  Arena memory_;
  std::size_t count_ = 0;
  std::vector<Slot> table_;  // a power of two, at most three quarters full
};

}  // namespace runner::internal
