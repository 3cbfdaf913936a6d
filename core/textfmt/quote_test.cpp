#include "core/textfmt/quote.h"

#include <gtest/gtest.h>

#include <utility>

namespace om::fmt {
namespace {

TEST(QuoteTest, EscapesAndUtf8) {
  EXPECT_EQ(Quote("a\tb"), R"("a\tb")");
  EXPECT_EQ(Quote("\x01"), R"("\x01")");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");  // printable non-ASCII stays
  EXPECT_EQ(Quote("\xff"), R"("\xff")");           // invalid UTF-8 byte
  EXPECT_EQ(Quote("\xC2\x85"), R"("\u0085")");     // C1 control
  // Printability follows Unicode 13.0.0: unassigned points and a few that are not graphic are
  // escaped, variation selectors are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"\xCD\xB8", R"("\u0378")"},                   // U+0378, unassigned
      {"\xE1\x9A\x80", R"("\u1680")"},               // U+1680, Ogham space mark
      {"\xE0\xA3\xA2", R"("\u08e2")"},               // U+08E2, Arabic disputed end of ayah
      {"\xF0\x91\x82\xBD", R"("\U000110bd")"},       // U+110BD, Kaithi number sign
      {"\xF0\x93\x90\xB0", R"("\U00013430")"},       // U+13430, Egyptian format control
      {"\xF0\x9B\xB2\xA0", R"("\U0001bca0")"},       // U+1BCA0, shorthand format control
      {"\xF0\x9D\x85\xB3", R"("\U0001d173")"},       // U+1D173, musical format control
      {"\xF3\xA0\x84\x80", "\"\xF3\xA0\x84\x80\""},  // U+E0100, variation selector 17
      {"\xF3\xA0\x87\xAF", "\"\xF3\xA0\x87\xAF\""},  // U+E01EF, variation selector 256
      {"\xF3\xA0\x87\xB0", R"("\U000e01f0")"},       // U+E01F0, unassigned
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // U+FFFD, replacement character
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Quote(text), want);
}

}  // namespace
}  // namespace om::fmt
