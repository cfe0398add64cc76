// json/parse.h: reads JSON text into a tree, safely.
//
//   auto [tree, err] = json::Parse(R"({"token": s3cret})");
//   // err: "json: syntax error at byte offset 10 (line 1, column 11): invalid literal"
//
// Input is RFC 8259 JSON; one value, white space around it allowed. Strings must be
// valid UTF-8. Containers may nest at most kMaxDepth deep: a configuration never
// comes close, and the cap keeps every later recursive walk of the tree (copying,
// writing, decoding) far from the stack limit of a small thread stack, even under
// sanitizers.
//
// A failure is an error value giving the byte offset (from zero) with line and
// column (from one) and the reason. The message never quotes the input: a syntax
// error may sit inside a secret.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace json {

inline constexpr std::size_t kMaxDepth = 256;

base::Result<Value> Parse(std::string_view text);

}  // namespace json
