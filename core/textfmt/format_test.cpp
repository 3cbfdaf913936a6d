/*
 * Checks the formatting functions through their public templates, so the implicit conversions to
 * Arg are tested together with the verbs, padding and joining.
 */
#include "core/textfmt/format.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace om::fmt {
namespace {

// Meets the HasString concept with a single method, which is all that a type needs to be passed as
// an Arg.
struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, Verbs) {
  using namespace std::chrono_literals;
  struct Case {
    std::string got, want;
  };
  // All calls run while the table is built; the loop below only compares. The uint64_t row holds
  // 2^64 - 1, which would come out as -1 if it passed through a signed integer.
  const Case cases[] = {
      {Sprintf("%s|%d|%v|%t|%x", "a", 42, -7, true, 255), "a|42|-7|true|ff"},
      {Sprintf("%q", "a\"b\n"), R"("a\"b\n")"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("[%-6s][%6s][%-3s]", "ab", "ab", "abcd"), "[ab    ][    ab][abcd]"},
      {Sprintf("%v %v", 90s, 1500us), "1m30s 1.5ms"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), "map[a:1 b:2]"},
      {Sprintf("%v", Named{}), "named"},
      {Sprintf("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Sprintf("%v %v", 1000000.0, 0.25), "1e+06 0.25"},
      {Sprintf("%05d|%.2f", 42, 3.14159), "00042|3.14"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%c", 'c'), "c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintTest, JoiningRules) {
  EXPECT_EQ(Sprint("a", "b"), "ab");  // two strings: no blank
  EXPECT_EQ(Sprint(1, 2), "1 2");     // neither is a string: blank
  // The one blank stands between 1 and 2, the only neighbours that are both not strings.
  EXPECT_EQ(Sprint("n=", 1, 2, "x"), "n=1 2x");
  EXPECT_EQ(Sprintln("a", "b", 3), "a b 3\n");
  EXPECT_EQ(Sprintln(), "\n");
}

}  // namespace
}  // namespace om::fmt
