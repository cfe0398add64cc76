// What json::Marshal refuses to encode. Each case below must fail to compile with the
// error it names (cmake/CompileFailures.cmake); the rest compiles.
#include <string>

#include "json/json.h"

namespace {

struct Token {
  std::string text;
  static constexpr auto Fields() { return std::tuple{record::Field(&Token::text, "Text")}; }
};

[[maybe_unused]] void Control(const Token& token, const char* text) {
  (void)json::Marshal(token);
  (void)json::Marshal(text);  // a C string is text
}

#if defined(CASE_pointer)  // error: json: no encoding for a pointer
[[maybe_unused]] void Case(const Token& token) { (void)json::Marshal(&token); }
#endif

#if defined(CASE_pointer_member)  // error: json: no encoding for a pointer
struct Holder {
  const int* value;
  static constexpr auto Fields() { return std::tuple{record::Field(&Holder::value, "Value")}; }
};
[[maybe_unused]] void Case(const Holder& holder) { (void)json::Marshal(holder); }
#endif

}  // namespace
