#include "json/parse.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace json {
namespace {

// "byte offset 9 (line 2, column 5)" for an offset into `text`.
std::string Where(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return "byte offset " + std::to_string(offset) + " (line " + std::to_string(line) + ", column " +
         std::to_string(column) + ")";
}

// Calls `visit(i)` for each byte outside string literals, in order, until it returns
// true, and returns that byte's offset (npos when it never does). `visit` may move `i`
// on past bytes it has read itself.
template <class Visit>
std::size_t FindOutsideStrings(std::string_view text, Visit visit) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (const std::size_t at = i; visit(i)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// The offset of the first container that opens deeper than kMaxDepth. A plain scan,
// so that over-deep input is refused before any tree is built.
std::size_t FindTooDeep(std::string_view text) {
  std::size_t depth = 0;
  return FindOutsideStrings(text, [&](std::size_t& i) {
    const char c = text[i];
    if (c == '[' || c == '{') return ++depth > kMaxDepth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return false;
  });
}

// The offset of the first number too large for a double. nlohmann reports such a
// number without its position, so look for it when that happens.
std::size_t FindHugeNumber(std::string_view text) {
  return FindOutsideStrings(text, [&](std::size_t& i) {
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) return false;
    const std::size_t end = std::min(text.find_first_not_of("+-.eE0123456789", i), text.size());
    const std::string number(text.substr(i, end - i));
    i = end - 1;
    return std::isinf(std::strtod(number.c_str(), nullptr));
  });
}

// nlohmann's message reads "... syntax error while parsing <context> - <reason>[; last
// read: '<input>'][; expected <token>]". Keep the reason; drop everything from "last
// read" on, because that part quotes the input.
std::string ReasonOf(std::string_view what) {
  const std::size_t start = what.find(" - ");
  if (start == std::string_view::npos) return {};
  std::string_view reason = what.substr(start + 3);
  reason = reason.substr(0, reason.find("; last read:"));
  return std::string(reason);
}

base::Error SyntaxError(std::string_view text, const Value::parse_error& e) {
  const std::size_t offset = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  std::string message = "json: syntax error at " + Where(text, offset);
  const std::string reason = ReasonOf(e.what());
  if (!reason.empty()) message += ": " + reason;
  return base::Error::New(std::move(message));
}

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  if (const std::size_t deep = FindTooDeep(text); deep != std::string_view::npos) {
    return {
        {},
        base::Error::New("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels at " + Where(text, deep))};
  }
  try {
    return {Value::parse(text.begin(), text.end()), {}};
  } catch (const Value::parse_error& e) {
    return {{}, SyntaxError(text, e)};
  } catch (const Value::out_of_range&) {
    std::string message = "json: number out of range for a double";
    if (const std::size_t huge = FindHugeNumber(text); huge != std::string_view::npos) {
      message += " at " + Where(text, huge);
    }
    return {{}, base::Error::New(std::move(message))};
  } catch (...) {
    return {{}, base::Error::New("json: cannot parse the document")};
  }
}

}  // namespace json
