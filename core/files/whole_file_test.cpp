#include "core/files/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/files/path.h"

namespace om::files {
namespace {

// A scratch directory of a random name, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() / ("om-files-" + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) return;
    }
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  // `name` is UTF-8; so is the path returned.
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / PathFromUtf8(name), std::ios::binary) << bytes;
    return Path(name);
  }
  std::string Path(const std::string& name) const { return Utf8Of(path_ / PathFromUtf8(name)); }

 private:
  std::filesystem::path path_;
};

// Sizes around the reader's 8 KiB chunk, and bytes a text-mode read would change or stop at.
TEST(WholeFileTest, ReadsEveryByte) {
  ScratchDir dir;
  std::string binary("a\0b\r\nc\x1a\xff", 8);
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"binary", binary},
      {"chunk", std::string(8192, 'x')},
      {"chunk-plus-one", std::string(8192, 'y') + "z"},
      {"several-chunks", std::string(3 * 8192 + 17, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int open_errno = -1;
    const auto got = ReadWholeFile(dir.Write(c.name, c.bytes), &open_errno);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.bytes);
    EXPECT_EQ(open_errno, 0);
  }
}

// Names are UTF-8 on every platform, also where the system's own narrow encoding is another
// (Windows' ANSI code page).
TEST(WholeFileTest, NamesOutsideAsciiAreFound) {
  ScratchDir dir;
  std::filesystem::create_directory(PathFromUtf8(dir.Path("Zo\u00eb")));
  const std::string path = dir.Write("Zo\u00eb/\u65e5\u672c.conf", "{}");
  EXPECT_EQ(ReadWholeFile(path), "{}");
}

TEST(WholeFileTest, MissingFileGivesTheOpenError) {
  ScratchDir dir;
  int open_errno = 0;
  EXPECT_FALSE(ReadWholeFile(dir.Path("absent"), &open_errno).has_value());
  EXPECT_NE(open_errno, 0);
  EXPECT_FALSE(ReadWholeFile(dir.Path("absent")).has_value());  // the error number is optional
}

// A directory is no file's content: whether the system refuses to open it or only to read it,
// the reader gives nothing.
TEST(WholeFileTest, DirectoryGivesNothing) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.Path("sub"));
  EXPECT_FALSE(ReadWholeFile(dir.Path("sub")).has_value());
}

// A file over the limit is refused without its bytes; one at the limit is read whole.
TEST(WholeFileTest, ReadFileAtMostHoldsTheLimit) {
  ScratchDir dir;
  const auto at = ReadFileAtMost(dir.Write("at", std::string(20000, 'a')), 20000);
  ASSERT_TRUE(at.bytes.has_value());
  EXPECT_EQ(at.bytes->size(), 20000u);
  EXPECT_FALSE(at.too_large);

  const auto over = ReadFileAtMost(dir.Write("over", std::string(20001, 'b')), 20000);
  EXPECT_FALSE(over.bytes.has_value());
  EXPECT_TRUE(over.too_large);
  EXPECT_EQ(over.open_errno, 0);

  const auto absent = ReadFileAtMost(dir.Path("absent"), 20000);
  EXPECT_FALSE(absent.bytes.has_value());
  EXPECT_FALSE(absent.too_large);
  EXPECT_EQ(absent.open_errno, ENOENT);

  std::filesystem::create_directory(dir.Path("sub"));
  const auto folder = ReadFileAtMost(dir.Path("sub"), 10);
  EXPECT_FALSE(folder.bytes.has_value());
  EXPECT_FALSE(folder.too_large);  // unreadable, whatever size the system gives a folder
}

// A source without a size that never ends: the read stops one byte past the limit.
TEST(WholeFileTest, ReadFileAtMostStopsAnEndlessSource) {
  if (!std::filesystem::exists("/dev/zero")) GTEST_SKIP() << "no /dev/zero here";
  const auto endless = ReadFileAtMost("/dev/zero", 100000);
  EXPECT_FALSE(endless.bytes.has_value());
  EXPECT_TRUE(endless.too_large);
}

}  // namespace
}  // namespace om::files
