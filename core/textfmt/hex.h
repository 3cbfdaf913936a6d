// Bytes as hexadecimal text: digests, signatures and random identifiers.
#pragma once

#include <string>
#include <string_view>

namespace om::fmt {

// Two lower-case hexadecimal digits per byte, in order ("\x01\xab" gives "01ab").
std::string HexLower(std::string_view bytes);

}  // namespace om::fmt
