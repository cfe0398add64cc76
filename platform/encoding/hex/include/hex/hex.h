// hex/hex.h: lowercase hexadecimal encoding of byte sequences.
//
//   hex::EncodeToString("hi")  == "6869"
//
// Two digits per byte, no separators, no prefix.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hex {

inline std::string EncodeToString(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

inline std::string EncodeToString(std::string_view text) {
  return EncodeToString(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace hex
