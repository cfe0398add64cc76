// json/json.h: JSON encoding and decoding of records, honouring text-encoding hooks.
//
//   struct Config {
//     hushval::String Token;
//     std::vector<std::string> Zones;
//     static constexpr auto Fields() {
//       return std::tuple{record::Field(&Config::Token, "Token", {.json = "token"}),
//                         record::Field(&Config::Zones, "Zones")};
//     }
//   };
//
//   auto [text, err] = json::Marshal(cfg);        // {"token":"[REDACTED]","Zones":["a"]}
//   auto [pretty, e2] = json::MarshalIndent(cfg, "", "  ");
//   Config back;
//   base::Error e3 = json::Unmarshal(R"({"TOKEN": "s3cret"})", back);  // Token holds "s3cret"
//
// Which C++ types encode and decode, and how: json/encode.h and json/decode.h. The
// layouts: json/write.h. Input limits (nesting at most json::kMaxDepth): json/parse.h.
// Every failure is an error value that says where it happened and never quotes a
// value; no exception leaves these functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/parse.h"
#include "json/write.h"

namespace json {

// Compact JSON text of `v`: no white space between tokens.
template <class T>
base::Result<std::string> Marshal(const T& v) {
  auto [tree, err] = ToValue(v);
  if (err) return {{}, std::move(err)};
  return WriteCompact(tree);
}

// Indented JSON text of `v`; each line after the first starts with `prefix`, and each
// level of nesting adds one `indent`.
template <class T>
base::Result<std::string> MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto [tree, err] = ToValue(v);
  if (err) return {{}, std::move(err)};
  return WriteIndented(tree, prefix, indent);
}

// Fills `out` from the JSON text `data`. On error `out` is left as it was.
template <class T>
base::Error Unmarshal(std::string_view data, T& out) {
  auto [tree, err] = Parse(data);
  if (err) return err;
  return FromValue(tree, out);
}

}  // namespace json
