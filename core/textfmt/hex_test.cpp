/*
 * Checks the hexadecimal encoder against a table of byte strings and their expected text.
 */
#include "core/textfmt/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace om::fmt {
namespace {

TEST(HexTest, TwoLowerCaseDigitsPerByte) {
  const struct {
    // std::string carries its length, so the single zero byte is a real input.
    std::string bytes, want;
  } cases[] = {
      {"", ""},
      {std::string(1, '\0'), "00"},
      {"\x01\xab", "01ab"},
      {"\x0f\xf0\x7f\x80\xff", "0ff07f80ff"},  // both nibbles, and bytes above 0x7f
      {"AZ", "415a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexLower(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace om::fmt
