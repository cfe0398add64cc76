// hushval/testing/process_memory.h: where a text lies in a process's memory or in
// a core file, for the tests that show String texts stay out of core dumps.
//
// The texts are computed, so that they are in no binary, and searched for byte by
// byte, so that the search holds no copy of them:
//
//   const std::vector<ComputedText> texts = {ComputedText(1, 44)};
//   std::string plain(44, '\0');
//   texts[0].CopyTo(plain.data());
//   const MemoryCounts counts = CountInOwnMemory(texts);  // counts.outside[0] >= 1
//
// Each search reads through a buffer of its own, excluded from dumps and from the
// scans of this process; it is wiped when the search ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hushval::testing {

// A text of `length` bytes, none of them zero, computed from `id`.
class ComputedText {
 public:
  ComputedText(std::uint64_t id, std::size_t length) : id_(id), size_(length) {}

  std::size_t size() const { return size_; }
  unsigned char operator[](std::size_t i) const;
  // Writes the text to `out`, which has room for size() bytes.
  void CopyTo(char* out) const;
  // The text without its first `skip` bytes (skip < size()).
  ComputedText Tail(std::size_t skip) const { return ComputedText(id_, size_ - skip, start_ + skip); }

 private:
  ComputedText(std::uint64_t id, std::size_t length, std::size_t start) : id_(id), size_(length), start_(start) {}

  std::uint64_t id_;
  std::size_t size_;
  std::size_t start_ = 0;
};

// One mapping of /proc/<pid>/smaps, with the fields the tests use.
struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string perms;               // "rw-p"
  std::string name;                // a path, "[heap]", "[stack]" or empty
  std::vector<std::string> flags;  // VmFlags: "dd" excluded from dumps, "lo" locked

  bool Readable() const { return !perms.empty() && perms[0] == 'r'; }
  bool Has(std::string_view flag) const;
  bool Contains(const void* address) const;
};

std::vector<Region> ReadRegions(const std::string& smaps_path = "/proc/self/smaps");

// The mapping of this process that holds `address`; a Region with empty perms if none.
Region RegionOf(const void* address);

// How often each text occurs in this process's readable memory, outside the pages
// excluded from dumps and inside them (where the sanitizers' shadow memory, tens
// of terabytes that hold no program data, is left out).
struct MemoryCounts {
  std::vector<std::size_t> outside;
  std::vector<std::size_t> inside;
};
MemoryCounts CountInOwnMemory(const std::vector<ComputedText>& texts);

// How often each text occurs in the memory segments of an ELF core file. Throws
// std::runtime_error when the file is no core.
std::vector<std::size_t> CountInCore(const std::string& path, const std::vector<ComputedText>& texts);

}  // namespace hushval::testing
