# Writes OUT, a C++ source that defines the bytes of IN as om::xnet::EmbeddedCaBundle().
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
set(lines "")
set(pos 0)
while(pos LESS hex_len)
  string(SUBSTRING "${hex}" ${pos} 64 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND lines "    ${chunk}\n")
  math(EXPR pos "${pos} + 64")
endwhile()
file(WRITE "${OUT}.tmp" "// Generated from ca_roots.pem at build time.
#include \"xnet/ca_roots.h\"

namespace om::xnet {
namespace {
const unsigned char kBundle[${size}] = {
${lines}};
}  // namespace

std::string_view EmbeddedCaBundle() {
  return std::string_view(reinterpret_cast<const char*>(kBundle), sizeof kBundle);
}

}  // namespace om::xnet
")
file(RENAME "${OUT}.tmp" "${OUT}")
