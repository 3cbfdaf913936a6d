// The cases of the lock and its folder that read the same on every platform; the platform suites
// (lock_test.cpp, lock_windows_test.cpp) add the file modes and handles of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/testing.h"

namespace om::locking {
namespace {

namespace fs = std::filesystem;

using LockProcessTest = testing::FreshDirTest;

TEST_F(LockProcessTest, OpeningErrorIsReturned) {
  fs::create_directories(dir_ / "agent_1");  // a directory where the file should be
  Error err = LockProcess(dir_.string(), "agent_1");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::HasSubstr("agent_1"));
  EXPECT_NE(err.message(), "Cannot lock file");
}

// A part of the path that is a file is named with the reason, in the C library's wording (not as
// the Windows error of the same number).
TEST_F(LockProcessTest, FolderUnderAFileReadsAsNotADirectory) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file").close();
  Error err = MkdirAll((dir_ / "file" / "ombrix").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + (dir_ / "file").string() + ": Not a directory");
  EXPECT_FALSE(MkdirAll((dir_ / "a" / "b").string()));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_FALSE(MkdirAll((dir_ / "a" / "b").string()));  // already there
}

}  // namespace
}  // namespace om::locking
