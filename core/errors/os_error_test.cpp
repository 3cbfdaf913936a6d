#include "core/errors/os_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace om {
namespace {

// The messages built on ErrnoText read as they did with strerror, on every platform.
TEST(OsErrorTest, ErrnoTextIsTheCLibraryWording) {
  for (int e = 1; e < 64; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(ErrnoText(e), std::strerror(e));
  }
}

TEST(OsErrorTest, LowerInitial) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Connection refused", "connection refused"},
      {"A", "a"},
      {"No such file or directory", "no such file or directory"},
      {"RFS specific error", "RFS specific error"},  // an acronym keeps its case
      {"already lower", "already lower"},
      {".lib section in a.out corrupted", ".lib section in a.out corrupted"},
      {"\xc3\x89tat", "\xc3\x89tat"},  // beyond ASCII: left as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerInitial(c.in), c.want);
  }
}

}  // namespace
}  // namespace om
