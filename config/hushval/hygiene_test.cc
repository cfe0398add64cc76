// A String leaves none of its held bytes behind in memory it gives up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "hushval/opaque.h"

namespace {

// Every block released while `watching` is set is searched for `secret` first.
bool watching = false;
std::string_view secret;
int blocks_with_secret = 0;

void Inspect(const void* block, std::size_t size) {
  if (!watching || secret.empty() || size < secret.size()) return;
  if (memmem(block, size, secret.data(), secret.size()) != nullptr) ++blocks_with_secret;
}

bool Contains(const void* storage, std::size_t size, std::string_view text) {
  return memmem(storage, size, text.data(), text.size()) != nullptr;
}

// Whether any four bytes in a row of `text` are left in `storage`: a moved-from
// std::string zeroes only the first byte of its in-object buffer.
bool ContainsAnyPart(const void* storage, std::size_t size, std::string_view text) {
  const std::size_t part = text.size() < 4 ? text.size() : 4;
  for (std::size_t at = 0; at + part <= text.size(); ++at) {
    if (Contains(storage, size, text.substr(at, part))) return true;
  }
  return false;
}

constexpr std::string_view kShort = "pw-123";                                 // kept inside the object
constexpr std::string_view kLong = "a-long-password-that-needs-heap-storage";  // kept on the heap

class Hygiene : public ::testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override {
    secret = GetParam();
    blocks_with_secret = 0;
    watching = true;
  }
  void TearDown() override { watching = false; }
};

TEST_P(Hygiene, DestroyedStringLeavesNoBytes) {
  alignas(hushval::String) unsigned char storage[sizeof(hushval::String)];
  auto* s = new (storage) hushval::String(std::string(GetParam()));
  s->~String();
  EXPECT_FALSE(Contains(storage, sizeof storage, GetParam()));
  EXPECT_EQ(blocks_with_secret, 0);
}

TEST_P(Hygiene, MovedFromStringLeavesNoBytes) {
  hushval::String from{std::string(GetParam())};
  hushval::String to(std::move(from));
  EXPECT_FALSE(Contains(&from, sizeof from, GetParam()));
  hushval::String assigned;
  assigned = std::move(to);
  EXPECT_FALSE(Contains(&to, sizeof to, GetParam()));
  EXPECT_TRUE(assigned == hushval::String(std::string(GetParam())));
  EXPECT_EQ(blocks_with_secret, 0);
}

TEST_P(Hygiene, RvalueSourceIsWipedWhole) {
  {
    std::string source(GetParam());
    const hushval::String s(std::move(source));
    EXPECT_FALSE(ContainsAnyPart(&source, sizeof source, GetParam()));
    EXPECT_TRUE(source.empty());  // NOLINT: moved from on purpose
    EXPECT_TRUE(s == hushval::String(GetParam()));
  }  // the source's own buffer, if it had one, is released here
  EXPECT_EQ(blocks_with_secret, 0);
}

TEST_P(Hygiene, AssignedOverStringLeavesNoBytes) {
  hushval::String s{std::string(GetParam())};
  s = hushval::String("x");
  EXPECT_FALSE(Contains(&s, sizeof s, GetParam()));
  s = hushval::String(std::string(GetParam()));
  const hushval::String other("y");
  s = other;
  EXPECT_FALSE(Contains(&s, sizeof s, GetParam()));
  EXPECT_EQ(blocks_with_secret, 0);
}

TEST_P(Hygiene, WatcherSeesAPlainStringsBytes) {
  // The harness itself can fail: a plain std::string frees its text as it is.
  if (GetParam().size() < 16) GTEST_SKIP() << "short texts live inside std::string";
  { std::string plain(GetParam()); }
  EXPECT_GT(blocks_with_secret, 0);
}

INSTANTIATE_TEST_SUITE_P(ShortAndLong, Hygiene, ::testing::Values(kShort, kLong));

}  // namespace

// Replaced so that released blocks can be inspected before they go.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t size) noexcept {
  if (p != nullptr) Inspect(p, size);
  std::free(p);
}
