#include "core/digest/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "core/textfmt/hex.h"

namespace om::digest {
namespace {

TEST(Md5Test, KnownDigests) {
  const struct {
    std::string in, hex;
  } cases[] = {
      // The test suite of RFC 1321.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Bytes after a NUL count: the digest covers the whole view, not a C string.
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string d = Md5(c.in);
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(fmt::HexLower(d), c.hex);
  }
}

}  // namespace
}  // namespace om::digest
