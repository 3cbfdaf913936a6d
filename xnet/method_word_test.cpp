#include "xnet/method_word.h"

#include <gtest/gtest.h>

#include <string>

namespace om::xnet {
namespace {

TEST(MethodWordTest, FirstByteKeptRestLowered) {
  const struct {
    std::string method, want;
  } cases[] = {
      {"", "Get"},  // an empty method is GET
      {"GET", "Get"}, {"POST", "Post"},
      {"X", "X"},     {"get", "get"},  // the first byte is never changed
      {"pUT", "put"}, {"M-SEARCH", "M-search"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(MethodWord(c.method), c.want);
  }
}

}  // namespace
}  // namespace om::xnet
