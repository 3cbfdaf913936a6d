// The Windows lock file. A second process is refused too; the end-to-end smoke runs two copies of
// the agent in one wine prefix for that.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/testing.h"

namespace om::locking {
namespace {

namespace fs = std::filesystem;

// The folder is left behind for the next run's FreshTestDir to clear: while this process holds the
// locks, removing their files takes wine seconds each.
class LockWindowsTest : public ::testing::Test {
 protected:
  fs::path dir_ = testing::FreshTestDir();
};

HANDLE OpenForReading(const fs::path& p) {
  return ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

TEST_F(LockWindowsTest, CreatesDirectoriesAndAnEmptyReadOnlyFileAndHoldsIt) {
  const fs::path lock_dir = dir_ / "var" / "lock" / "ombrix";
  ASSERT_FALSE(LockProcess(lock_dir.string(), "agent_1"));
  EXPECT_TRUE(fs::is_directory(lock_dir));
  const fs::path file = lock_dir / "agent_1";
  const DWORD attrs = ::GetFileAttributesW(file.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(attrs & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(fs::file_size(file), 0u);

  // Held: a second take is refused at once; another name is independent.
  EXPECT_EQ(LockProcess(lock_dir.string(), "agent_1").message(), "Cannot lock file");
  EXPECT_FALSE(LockProcess(lock_dir.string(), "agent_2"));
  // The refused attempt did not drop the lock.
  EXPECT_EQ(LockProcess(lock_dir.string(), "agent_1").message(), "Cannot lock file");
}

TEST_F(LockWindowsTest, LockFileNoBlockOnReadOnlyHandles) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / "f";
  std::ofstream(file).close();
  HANDLE a = OpenForReading(file);
  HANDLE b = OpenForReading(file);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(LockFileNoBlock(reinterpret_cast<FileHandle>(a)));
  EXPECT_EQ(LockFileNoBlock(reinterpret_cast<FileHandle>(b)).message(), "Cannot lock file");
  ::CloseHandle(a);  // the lock goes with the handle that held it
  EXPECT_FALSE(LockFileNoBlock(reinterpret_cast<FileHandle>(b)));
  ::CloseHandle(b);
  EXPECT_EQ(LockFileNoBlock(-1).message(), "Cannot lock file");
}

}  // namespace
}  // namespace om::locking
