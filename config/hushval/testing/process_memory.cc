/*
 * Computes texts byte by byte and counts where they occur, either in this process's own memory or
 * in a core file. Both counts go through TextSearch, which reads ranges of a file descriptor into
 * a private buffer and compares them with the computed bytes. For the live process, ReadRegions
 * supplies the ranges and the "dd" flag decides which of two searches gets them; for a core, the
 * program headers supply them. Counts come back in the order of the texts passed in.
 */
#include "hushval/testing/process_memory.h"

#include <elf.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>

#include "base/fd.h"

namespace hushval::testing {
namespace {

// Scatters neighbouring inputs, so that consecutive positions of a text get unrelated bytes. It
// depends on nothing but its argument, which is why a text can be recomputed at will instead of
// stored.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15u;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

// Larger mappings excluded from dumps are the sanitizers' shadow memory.
constexpr std::uintptr_t kLargestExcludedScanned = std::uintptr_t{1} << 30;

// Throws on failure, so callers use the descriptor without checking it.
base::Fd OpenForReading(const std::string& path) {
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// Counts the texts in ranges of a file, through a buffer that is excluded from
// dumps straight through the kernel (a test build whose madvise ignores the advice
// leaves it excluded) and wiped at the end.
class TextSearch {
 public:
  explicit TextSearch(const std::vector<ComputedText>& texts) : texts_(texts), counts_(texts.size()) {
    std::size_t longest = 1;
    for (const ComputedText& t : texts_) longest = std::max(longest, t.size());
    // The extra `longest - 1` bytes let a text that starts on the last byte of a step be seen
    // whole. With a longest text of 44 bytes the buffer has 1048576 + 43 bytes, and a text
    // starting at 1048575 ends exactly at its end.
    bytes_ = kStep + longest - 1;
    void* pages = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    syscall(SYS_madvise, pages, bytes_, MADV_DONTDUMP);
    buffer_ = static_cast<unsigned char*>(pages);
  }
  TextSearch(const TextSearch&) = delete;
  TextSearch& operator=(const TextSearch&) = delete;
  ~TextSearch() {
    // Must come before munmap: the buffer still holds what the last pass read, possibly the texts
    // themselves.
    explicit_bzero(buffer_, bytes_);
    munmap(buffer_, bytes_);
  }

  std::uintptr_t buffer_begin() const { return reinterpret_cast<std::uintptr_t>(buffer_); }
  std::uintptr_t buffer_end() const { return buffer_begin() + bytes_; }

  // Adds the occurrences of each text in [begin, end) of `fd` to counts().
  void Count(int fd, std::uint64_t begin, std::uint64_t end) {
    // Advances by kStep, not by the buffer size, so consecutive passes overlap by up to `longest -
    // 1` bytes. Occurrences accepts only starts in the first kStep bytes, so a text lying in the
    // overlap is counted once.
    for (std::uint64_t at = begin; at < end; at += kStep) {
      const std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(bytes_, end - at));
      Read(fd, at, bytes);
      for (std::size_t k = 0; k < texts_.size(); ++k) counts_[k] += Occurrences(texts_[k], bytes);
    }
  }

  const std::vector<std::size_t>& counts() const { return counts_; }

 private:
  // Each pass reads kStep bytes on from the last and as many more as a text
  // starting in those may take.
  static constexpr std::size_t kStep = std::size_t{1} << 20;
  static constexpr std::size_t kPage = 4096;

  // What cannot be read (a special mapping, a file mapping's pages beyond the
  // file's end) reads as zeros, page by page.
  void Read(int fd, std::uint64_t at, std::size_t bytes) {
    // A short read also lands in the loop below, so one unreadable page does not hide the readable
    // ones after it.
    if (pread(fd, buffer_, bytes, static_cast<off_t>(at)) == static_cast<ssize_t>(bytes)) return;
    for (std::size_t done = 0; done < bytes; done += kPage) {
      const std::size_t n = std::min(kPage, bytes - done);
      if (pread(fd, buffer_ + done, n, static_cast<off_t>(at + done)) != static_cast<ssize_t>(n)) {
        // Without this the page would keep bytes from an earlier pass, and a text among them would
        // be counted again.
        std::memset(buffer_ + done, 0, n);
      }
    }
  }

  // Occurrences starting in the first kStep bytes of the `bytes` read.
  std::size_t Occurrences(const ComputedText& text, std::size_t bytes) const {
    std::size_t found = 0;
    const unsigned char* const stop = buffer_ + std::min(kStep, bytes);
    // Only this one byte is handed to memchr; the others are computed one at a time in Matches, so
    // no contiguous copy of the text arises.
    const unsigned char first = text[0];
    for (const unsigned char* p = buffer_; p < stop; ++p) {
      p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<std::size_t>(stop - p)));
      if (p == nullptr) break;
      // Near the end of a range fewer bytes may be left than the text needs; the length check
      // keeps Matches within what was read. The loop then resumes one byte further on, so
      // overlapping occurrences count too.
      if (static_cast<std::size_t>(p - buffer_) + text.size() <= bytes && Matches(text, p)) ++found;
    }
    return found;
  }

  // Starts at 1 because memchr has already matched byte 0.
  static bool Matches(const ComputedText& text, const unsigned char* p) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (p[i] != text[i]) return false;
    }
    return true;
  }

  // A reference, so the caller's vector must outlive the search.
  const std::vector<ComputedText>& texts_;
  std::vector<std::size_t> counts_;
  unsigned char* buffer_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace

unsigned char ComputedText::operator[](std::size_t i) const {
  // The remainder is 0 to 254, so the byte is 1 to 255 and never zero. Adding `start_` makes a
  // tail agree with its whole text: byte 0 of Tail(8) is byte 8 of the original.
  return static_cast<unsigned char>(1 + Mix((id_ << 32) ^ (start_ + i)) % 255);
}

void ComputedText::CopyTo(char* out) const {
  for (std::size_t i = 0; i < size_; ++i) out[i] = static_cast<char>((*this)[i]);
}

bool Region::Has(std::string_view flag) const { return std::find(flags.begin(), flags.end(), flag) != flags.end(); }

bool Region::Contains(const void* address) const {
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  // `end` is exclusive, so an address on the border of two adjacent mappings belongs to the second
  // alone.
  return begin <= a && a < end;
}

std::vector<Region> ReadRegions(const std::string& smaps_path) {
  std::ifstream in(smaps_path);
  if (!in) throw std::runtime_error("cannot read " + smaps_path);
  std::vector<Region> regions;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    // A mapping's first line starts with its address range, while the attribute lines below it
    // start with a word ending in a colon, such as "Rss:".
    if (first.back() != ':') {  // begin-end perms offset device inode [name]
      Region r;
      std::sscanf(first.c_str(), "%" SCNxPTR "-%" SCNxPTR, &r.begin, &r.end);
      std::string offset, device, inode;
      fields >> r.perms >> offset >> device >> inode >> std::ws;
      // Takes the rest of the line, so a path with spaces stays whole; an anonymous mapping leaves
      // the name empty.
      std::getline(fields, r.name);
      regions.push_back(std::move(r));
    } else if (first == "VmFlags:" && !regions.empty()) {
      for (std::string flag; fields >> flag;) regions.back().flags.push_back(flag);
    }
  }
  return regions;
}

Region RegionOf(const void* address) {
  for (Region& r : ReadRegions()) {
    if (r.Contains(address)) return std::move(r);
  }
  return {};
}

MemoryCounts CountInOwnMemory(const std::vector<ComputedText>& texts) {
  const std::vector<Region> regions = ReadRegions();
  const base::Fd memory = OpenForReading("/proc/self/mem");
  TextSearch outside(texts);
  TextSearch inside(texts);
  for (const Region& r : regions) {
    if (!r.Readable()) continue;
    const bool excluded = r.Has("dd");
    // Applies to excluded mappings alone; a dumpable one is scanned whatever its size.
    if (excluded && r.end - r.begin > kLargestExcludedScanned) continue;
    TextSearch& search = excluded ? inside : outside;
    // The searches' own buffers hold copies of what they read.
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pieces = {{r.begin, r.end}};
    for (const TextSearch* s : {&outside, &inside}) {
      std::vector<std::pair<std::uintptr_t, std::uintptr_t>> rest;
      // Cuts one buffer out of each piece. A piece [100, 200) with a buffer at [140, 160) becomes
      // [100, 140) and [160, 200); a piece wholly inside the buffer disappears.
      for (auto [b, e] : pieces) {
        if (s->buffer_end() <= b || e <= s->buffer_begin()) {
          rest.emplace_back(b, e);
          continue;
        }
        if (b < s->buffer_begin()) rest.emplace_back(b, s->buffer_begin());
        if (s->buffer_end() < e) rest.emplace_back(s->buffer_end(), e);
      }
      pieces = std::move(rest);
    }
    for (auto [b, e] : pieces) search.Count(memory.Get(), b, e);
  }
  return {outside.counts(), inside.counts()};
}

std::vector<std::size_t> CountInCore(const std::string& path, const std::vector<ComputedText>& texts) {
  const base::Fd core = OpenForReading(path);
  Elf64_Ehdr header;
  // The size check comes first, so the fields are examined only once the header has been read in
  // full.
  if (pread(core.Get(), &header, sizeof header, 0) != sizeof header ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_type != ET_CORE) {
    throw std::runtime_error(path + " is no 64-bit ELF core file");
  }
  TextSearch search(texts);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    // Steps by the entry size the file states: with a table at 64 and entries of 56 bytes, entry 2
    // is at 176.
    const off_t at = static_cast<off_t>(header.e_phoff + std::uint64_t{i} * header.e_phentsize);
    if (pread(core.Get(), &segment, sizeof segment, at) != sizeof segment) {
      throw std::runtime_error(path + ": truncated program headers");
    }
    // Uses `p_filesz`, the bytes present in the file, since a segment's size in memory may be
    // larger.
    if (segment.p_type == PT_LOAD) search.Count(core.Get(), segment.p_offset, segment.p_offset + segment.p_filesz);
  }
  return search.counts();
}

}  // namespace hushval::testing
