// hushval/opaque_json.h: nlohmann JSON encodes a String as its mask and decodes one
// from a JSON string unchanged. Included by hushval/opaque.h when nlohmann JSON is
// available; covers every basic_json flavour (json, ordered_json, ...).
//
//   nlohmann::json j = s;                  // "[REDACTED]"
//   auto back = j2.get<hushval::String>();  // the decoded text, held unchanged
#pragma once

#include <nlohmann/json.hpp>

#include "hushval/opaque.h"

namespace hushval {

// Declared for every flavour: nlohmann's generic conversion would otherwise take
// the explicit std::string conversion and write the held text.
template <class BasicJson>
  requires nlohmann::detail::is_basic_json<BasicJson>::value
void to_json(BasicJson& j, const String& s) {
  const auto [bytes, err] = s.MarshalText();
  j = typename BasicJson::string_t(bytes.begin(), bytes.end());
}

template <class BasicJson>
  requires nlohmann::detail::is_basic_json<BasicJson>::value
void from_json(const BasicJson& j, String& s) {
  s = String(j.template get<std::string>());
}

}  // namespace hushval
