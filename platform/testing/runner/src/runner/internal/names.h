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
// instance serves the children of one parent. Not thread-safe.
//
// Internal to the runner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace runner::internal {

std::string RewriteName(std::string_view name);

// The same for a regular expression meant to match rewritten names: white space
// becomes "_", and a character that does not print becomes the expression that
// matches its escape ("\\x1b" matches the four characters \ x 1 b).
std::string RewritePattern(std::string_view pattern);

// Every subtest asks it once, so it allocates nothing per name: the names lie end
// to end in one buffer, and an open-addressing table of indices finds them.
class UniqueNames {
 public:
  std::string Unique(std::string name);

 private:
  struct Entry {
    std::size_t hash;
    std::size_t offset;  // in text_
    std::size_t size;
    int next;  // the suffix the name gets next time
  };

  // The entry of `name`, added with `next` 0 when there is none; `added` says which.
  Entry& Find(std::string_view name, bool& added);
  void Grow();

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> table_;  // entry index + 1, or 0 for a free slot; a power of two, under 3/4 full
};

}  // namespace runner::internal
