// nlohmann JSON writes the mask for a String, a type derived from it, and lists and
// maps of them, whatever the include order and wherever nlohmann's header lives.
// Built as three programs, one for each way in (each its own program, so that no
// template instantiated in one can stand in for another's):
//   HUSHVAL_JSON_BEFORE    <nlohmann/json.hpp>, then hushval;
//   HUSHVAL_JSON_AFTER     hushval, then <nlohmann/json.hpp>;
//   HUSHVAL_JSON_VENDORED  a vendored "json.hpp", with <nlohmann/json.hpp> out of reach.
#if defined(HUSHVAL_JSON_BEFORE)
#include <nlohmann/json.hpp>

#include "hushval/opaque.h"
#elif defined(HUSHVAL_JSON_AFTER)
#include "hushval/opaque.h"

#include <nlohmann/json.hpp>  // a block of its own, so that no sorting puts it first
#elif defined(HUSHVAL_JSON_VENDORED)
#if __has_include(<nlohmann/json.hpp>)
#error "the vendored build must not reach <nlohmann/json.hpp>"
#endif
#include "hushval/opaque.h"
#include "json.hpp"
#else
#error "say how nlohmann is included"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

struct DbPassword : hushval::String {
  using String::String;
};

struct Database {
  std::string user;
  DbPassword password;
  std::vector<hushval::String> keys;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Database, user, password, keys)

constexpr const char* kHeld = "s3cr3t-pa55";

struct Case {
  const char* name;
  std::function<std::string()> dump;
  std::string expected;
};

template <class Json>
std::vector<Case> Cases() {
  const hushval::String s(kHeld);
  const DbPassword p(kHeld);
  return {
      {"String", [=] { return Json(s).dump(); }, R"("[REDACTED]")"},
      {"derived", [=] { return Json(p).dump(); }, R"("[REDACTED]")"},
      {"derived rvalue", [] { return Json(DbPassword(kHeld)).dump(); }, R"("[REDACTED]")"},
      {"vector of String",
       [=] {
         return Json(std::vector<hushval::String>{s, s}).dump();
       },
       R"(["[REDACTED]","[REDACTED]"])"},
      {"vector of derived", [=] { return Json(std::vector<DbPassword>{p}).dump(); }, R"(["[REDACTED]"])"},
      {"map of String",
       [=] {
         return Json(std::map<std::string, hushval::String>{{"k", s}}).dump();
       },
       R"({"k":"[REDACTED]"})"},
      {"map of derived",
       [=] {
         return Json(std::map<std::string, DbPassword>{{"k", p}}).dump();
       },
       R"({"k":"[REDACTED]"})"},
      {"member assignment",
       [=] {
         Json j;
         j["p"] = p;
         j["s"] = s;
         return j.dump();
       },
       R"({"p":"[REDACTED]","s":"[REDACTED]"})"},
  };
}

void ExpectOnlyTheMask(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string out = c.dump();
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(out.find(kHeld), std::string::npos) << c.name << " leaked the held text";
  }
}

TEST(JsonHook, WritesOnlyTheMask) {
  auto cases = Cases<nlohmann::json>();
  // The macro's conversion is declared for nlohmann::json alone.
  cases.push_back({"record",
                   [] {
                     return nlohmann::json(Database{"app", DbPassword(kHeld), {hushval::String(kHeld)}}).dump();
                   },
                   R"({"keys":["[REDACTED]"],"password":"[REDACTED]","user":"app"})"});
  ExpectOnlyTheMask(cases);
}

TEST(JsonHook, WritesOnlyTheMaskInEveryFlavour) { ExpectOnlyTheMask(Cases<nlohmann::ordered_json>()); }

TEST(JsonHook, DecodesTheTextUnchanged) {
  const auto db =
      nlohmann::json::parse(R"({"user": "app", "password": "s3cr3t-pa55", "keys": ["k1"]})").get<Database>();
  EXPECT_EQ(static_cast<std::string>(db.password), kHeld);
  ASSERT_EQ(db.keys.size(), 1u);
  EXPECT_EQ(static_cast<std::string>(db.keys[0]), "k1");
}

}  // namespace
