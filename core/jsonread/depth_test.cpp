/*
 * Checks the nesting limit from both sides: what fits must parse and survive copying, writing and
 * comparing, and one level more must be refused with the JSON reader's own error and position.
 * Nested builds documents of an exact depth, and ParseError turns a refusal into its text. The
 * remaining tests call CheckDepth directly to pin down which brackets count and how a position is
 * worked out.
 */
#include "core/jsonread/depth.h"

#include <gtest/gtest.h>

#include <string>

namespace om::jsonread {
namespace {

std::string Nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Empty when the text parses, so a comparison with an expected message fails if nothing was
// refused.
std::string ParseError(const std::string& text) {
  try {
    (void)Parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.id, 101);
    return e.what();
  }
  return "";
}

TEST(JsonDepthTest, TheLimitIsTheLastDepthRead) {
  const std::string deepest = Nested(kMaxDepth);
  nlohmann::json doc = Parse(deepest);
  // Within the limit the recursive operations of a document are safe: copy, write, compare.
  nlohmann::json copy = doc;
  EXPECT_EQ(copy.dump(), deepest);
  EXPECT_EQ(copy, doc);
  const std::string objects = Nested(kMaxDepth, "{\"k\":", "}");
  EXPECT_EQ(Parse(objects).dump(), objects);

  const std::string too_deep = Nested(kMaxDepth + 1);
  EXPECT_EQ(ParseError(too_deep),
            "[json.exception.parse_error.101] parse error at line 1, column " +
                std::to_string(kMaxDepth + 1) +
                ": syntax error while parsing value - nesting exceeds the maximum depth of " +
                std::to_string(kMaxDepth));
  EXPECT_TRUE(ParseOrDiscard(too_deep).is_discarded());
  EXPECT_FALSE(ParseOrDiscard(deepest).is_discarded());
  // The 100,000-level document that once overflowed the stack, arrays and objects alike.
  EXPECT_TRUE(ParseOrDiscard(Nested(100000)).is_discarded());
  EXPECT_TRUE(ParseOrDiscard(Nested(100000, "{\"a\":", "}")).is_discarded());
}

TEST(JsonDepthTest, OnlyBracketsOutsideStringsCount) {
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  };
  const std::string many(5000, '[');
  // With a limit of 256, the refused cases reach 1 + 256 = 257 levels and 2 * 129 = 258; the
  // siblings stop at 1 + 255 = 256, since closing the first one gives its levels back.
  const Case cases[] = {
      {"brackets in a string", "[\"" + many + "\"]", false},
      {"escaped quote keeps the string open", "[\"\\\"" + many + "\"]", false},
      {"escaped backslash ends before the quote", "[\"\\\\\"," + Nested(kMaxDepth) + "]", true},
      {"mixed arrays and objects", Nested(kMaxDepth / 2 + 1, "[{\"a\":", "}]"), true},
      {"siblings do not add up", "[" + Nested(kMaxDepth - 1) + "," + Nested(kMaxDepth - 1) + "]",
       false},
      {"what follows the first value is not its depth", Nested(3) + " " + many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool refused = false;
    try {
      CheckDepth(c.text);
    } catch (const nlohmann::json::parse_error&) {
      refused = true;
    }
    EXPECT_EQ(refused, c.refused);
  }
}

TEST(JsonDepthTest, PositionCountsLines) {
  const std::string text = "{\n  \"a\": " + Nested(3) + "\n}";
  try {
    CheckDepth(text, 3);
    ADD_FAILURE() << "not refused";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_EQ(e.byte, 12u);
    EXPECT_EQ(std::string(e.what()),
              "[json.exception.parse_error.101] parse error at line 2, column 10: syntax error "
              "while parsing value - nesting exceeds the maximum depth of 3");
  }
}

}  // namespace
}  // namespace om::jsonread
