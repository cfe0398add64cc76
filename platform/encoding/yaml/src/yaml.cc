/*
 * Supplies the mapping keys and the text of floating-point values that the templates in yaml.h
 * write to the emitter.
 */
#include "yaml/yaml.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

namespace yaml::internal {
namespace {

template <class F>
std::string ShortestFloat(F v) {
  // NaN and infinity return early, since the suffix test below would turn the "inf" of to_chars
  // into "inf.0".
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buffer[64];
  // Overloads keep the type, so 0.1f gives "0.1" and not the longer digits of its double.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // "1" would read back as an integer.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string KeyOf(std::string_view tag, std::string_view name) {
  if (!tag.empty()) return std::string(tag);
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string FormatFloat(float v) { return ShortestFloat(v); }
std::string FormatFloat(double v) { return ShortestFloat(v); }
std::string FormatFloat(long double v) { return ShortestFloat(v); }

}  // namespace yaml::internal
