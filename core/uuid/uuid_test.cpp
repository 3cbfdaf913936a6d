/*
 * Checks the length and alphabet of the identifiers, and that they differ between calls.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace om::uuid {
namespace {

TEST(UuidTest, GivesTwoLowerCaseHexDigitsPerRandomByte) {
  const struct {
    std::string text;
    std::size_t len;
  } cases[] = {{Rand(), 32}, {Rand(4), 8}, {Rand(1), 2}, {Rand(0), 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.len);
    EXPECT_EQ(c.text.find_first_not_of("0123456789abcdef"), std::string::npos) << c.text;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(Rand());
  // With 16 random bytes each, a repeat among 100 is practically impossible, so one would mean the
  // bytes are not random.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace om::uuid
