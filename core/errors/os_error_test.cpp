#include "core/errors/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace om {
namespace {

// The messages built on ErrnoText read as they did with strerror, on every platform.
TEST(OsErrorTest, ErrnoTextIsTheCLibraryWording) {
  for (int e = 1; e < 64; ++e) {
    SCOPED_TRACE(e);
    EXPECT_EQ(ErrnoText(e), std::strerror(e));
  }
}

// An error code reads by its own facility: ENOTDIR of the generic category is "Not a directory"
// on every platform, never the Windows error of the same number (20, "The system cannot find the
// device specified", shown as "Bad unit" by some C libraries).
TEST(OsErrorTest, ErrorCodeTextFollowsTheCategory) {
  EXPECT_EQ(ErrorCodeText(std::make_error_code(std::errc::not_a_directory)), "Not a directory");
  EXPECT_EQ(ErrorCodeText(std::error_code(ENOENT, std::generic_category())), std::strerror(ENOENT));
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
