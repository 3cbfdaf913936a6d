/*
 * Spells bytes as hexadecimal text, looking up each nibble in a digit table.
 */
#include "core/textfmt/hex.h"

namespace om::fmt {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, 0xab could index negatively.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace om::fmt
