// json/write.h: writes a JSON tree as text, compact or indented.
//
//   json::WriteCompact(tree).value               // {"a":[1,2],"b":{}}
//   json::WriteIndented(tree, "", "  ").value    // {
//                                                //   "a": [
//                                                //     1,
//                                                //     2
//                                                //   ],
//                                                //   "b": {}
//                                                // }
//
// The indented layout: an object or array opens at the end of the current line; each
// member or element stands on a line of its own, one `indent` deeper than its parent;
// a member is its name as a JSON string, ": " and its value; all but the last end with
// ","; the closing bracket stands on its own line at the parent's depth. Every line
// after the first starts with `prefix`. Empty objects and arrays are "{}" and "[]".
// There is no newline after the last bracket. `prefix` and `indent` are copied as
// they are, whatever they hold.
//
// Strings are written as UTF-8 (not \u-escaped); bytes that are not UTF-8 become
// U+FFFD. Nothing throws; running out of memory comes back as an error value.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace json {

base::Result<std::string> WriteCompact(const Value& tree);

base::Result<std::string> WriteIndented(const Value& tree, std::string_view prefix, std::string_view indent);

}  // namespace json
