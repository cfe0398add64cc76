// A String leaves none of its held bytes behind in memory it gives up, and keeps
// none inside itself.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hushval/opaque.h"
#include "hushval/opaque_yaml.h"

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

constexpr std::string_view kShort = "pw-123";                                  // kept inside the object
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

TEST_P(Hygiene, LiveStringHoldsNoneOfItsBytesInItself) {
  const hushval::String s{std::string(GetParam())};
  EXPECT_FALSE(Contains(&s, sizeof s, GetParam()));
  EXPECT_EQ(static_cast<std::string>(s), GetParam());
}

TEST_P(Hygiene, PlainStringLeavesItsBytesBehind) {
  // The checks above can fail: a plain std::string gives its text up as it is,
  // short ones in its own storage, long ones in the block it frees.
  alignas(std::string) unsigned char storage[sizeof(std::string)];
  auto* plain = new (storage) std::string(GetParam());
  asm volatile("" : : "r"(storage) : "memory");  // the text is stored, not optimised away
  plain->~basic_string();
  EXPECT_TRUE(Contains(storage, sizeof storage, GetParam()) || blocks_with_secret > 0);
}

INSTANTIATE_TEST_SUITE_P(ShortAndLong, Hygiene, ::testing::Values(kShort, kLong));

struct DbPassword : hushval::String {
  using String::String;
};

// Decoding from a parsed tree copies the text straight into its slot: no plain
// copy of it is made on the way and freed. (The tree itself holds the text, as the
// caller's.)
TEST(StringDecoding, LeavesNoCopyOfTheTextInFreedMemory) {
  const std::string text(kLong);
  const auto json = nlohmann::json::parse(R"({"p": ")" + text + R"(", "list": [")" + text + R"("]})");
  const auto ordered = nlohmann::ordered_json::parse(json.dump());
  const YAML::Node yaml = YAML::Load("p: " + text + "\nlist: [" + text + "]\nmap: {k: " + text + "}");
  struct Case {
    const char* name;
    std::function<void()> decode;  // what it makes is destroyed before it returns
  };
  const std::vector<Case> cases = {
      {"json get", [&] { (void)json["p"].get<hushval::String>(); }},
      {"json get derived", [&] { (void)json["p"].get<DbPassword>(); }},
      {"json get_to",
       [&] {
         hushval::String s;
         json["p"].get_to(s);
       }},
      {"json vector", [&] { (void)json["list"].get<std::vector<hushval::String>>(); }},
      {"ordered_json get", [&] { (void)ordered["p"].get<hushval::String>(); }},
      {"yaml as", [&] { (void)yaml["p"].as<hushval::String>(); }},
      {"yaml as derived", [&] { (void)yaml["p"].as<DbPassword>(); }},
      {"yaml vector", [&] { (void)yaml["list"].as<std::vector<hushval::String>>(); }},
      {"yaml map", [&] { (void)yaml["map"].as<std::map<std::string, hushval::String>>(); }},
  };
  secret = text;
  for (const Case& c : cases) {
    blocks_with_secret = 0;
    watching = true;
    c.decode();
    watching = false;
    EXPECT_EQ(blocks_with_secret, 0) << c.name;
  }
  // The check can fail: a plain std::string decoded and let go leaves the text.
  blocks_with_secret = 0;
  watching = true;
  (void)json["p"].get<std::string>();
  watching = false;
  EXPECT_GT(blocks_with_secret, 0);
  secret = {};
}

// The virtual memory this process has mapped, from /proc/self/status.
rlim_t MappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    if (key == "VmSize:") {
      rlim_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

TEST(StringStorage, ArgumentIsWipedWhenNoSlotCanBeHad) {
  // The limit leaves room for what the sanitizers' runtimes map for themselves,
  // but not for the mapping of its own that this long a text needs.
  constexpr rlim_t kHeadroom = rlim_t{1} << 20;
  std::string text;
  while (text.size() < 4 * kHeadroom) text += kLong;
  const pid_t child = fork();
  if (child == 0) {
    secret = text;
    std::string moved_in = text;
    const rlimit limit = {MappedBytes() + kHeadroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
    blocks_with_secret = 0;
    watching = true;
    try {
      hushval::String s(std::move(moved_in));
      _exit(1);
    } catch (const std::bad_alloc&) {
    }
    watching = false;
    _exit(blocks_with_secret == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the String was made; 2: the argument was freed holding the text";
}

// Slots of several size classes and texts with a mapping of their own, assigned
// over one another.
TEST(StringStorage, AssignmentsBetweenSizesKeepTheValues) {
  const std::vector<std::size_t> lengths = {0, 5, 15, 16, 44, 4096, 65536, 70000};
  auto text = [](std::size_t length, char c) { return std::string(length, c); };
  for (std::size_t from : lengths) {
    for (std::size_t to : lengths) {
      const hushval::String source(text(from, 'f'));
      hushval::String copied(text(to, 't'));
      copied = source;
      EXPECT_EQ(static_cast<std::string>(copied), text(from, 'f')) << to << " <- copy of " << from;
      EXPECT_TRUE(copied == source);
      hushval::String moved(text(to, 't'));
      hushval::String from_copy = source;
      moved = std::move(from_copy);
      EXPECT_EQ(static_cast<std::string>(moved), text(from, 'f')) << to << " <- move of " << from;
      EXPECT_EQ(static_cast<std::string>(from_copy), "") << "a moved-from String is empty";
    }
    hushval::String self(text(from, 's'));
    hushval::String& alias = self;
    self = std::as_const(alias);
    self = std::move(alias);
    EXPECT_EQ(static_cast<std::string>(self), text(from, 's')) << "self-assigned " << from;
  }
}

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
