#include "core/textfmt/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

namespace om::fmt {
namespace {

// Every caller trimmed with std::isspace in the "C" locale before; the set must stay exactly that.
TEST(AsciiTest, SpaceSetIsTheCLocaleSet) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(IsAsciiSpace(static_cast<char>(b)), std::isspace(b) != 0);
  }
}

TEST(AsciiTest, Trim) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"a", "a"},
      {"  a b\t c \r\n", "a b\t c"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},  // NUL is not white space
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},          // no-break space is not ASCII
      {"\x85x", "\x85x"},                                  // nor is NEL (U+0085)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.want);
  }
}

TEST(AsciiTest, Lower) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZaz09_-.", "azaz09_-."},
      {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z stay
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89"},  // only the ASCII letter changes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Lower(c.in), c.want);
  }
}

TEST(AsciiTest, EqualFold) {
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-LENGTH", true},
      {"X-Amz-Date", "x-amz-date", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"@", "`", false},  // differ only in the 0x20 bit but are not letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: beyond ASCII, not folded
      {"K", "\xe2\x84\xaa", false},     // the Kelvin sign is not K
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " ~ " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace om::fmt
