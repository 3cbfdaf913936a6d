#include "agents/sys/locking/lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/sys/locking/testing.h"
#include "log/log.h"
#include "log/testing/log_capture.h"

namespace om::locking {
namespace {

namespace fs = std::filesystem;

class LockTest : public testing::FreshDirTest {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override {
    ::umask(old_umask_);
    FreshDirTest::TearDown();
  }

  // Runs `body` in a child process and returns its exit status.
  template <class F>
  int InChild(F body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  mode_t old_umask_ = 0;
};

TEST_F(LockTest, CreatesDirectoriesAndAReadOnlyLockFile) {
  const fs::path lock_dir = dir_ / "var" / "lock" / "ombrix";
  ASSERT_FALSE(LockProcess(lock_dir.string(), "om-docdb-control_42"));
  struct stat st {};
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ / "var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const fs::path file = lock_dir / "om-docdb-control_42";
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_size, 0);
}

// The lock belongs to the open file: a second take, here or in another process, is refused at
// once; another name is independent; the lock goes with the process that held it.
TEST_F(LockTest, OneHolderAtATime) {
  const std::string dir = dir_.string();
  ASSERT_FALSE(LockProcess(dir, "agent_1"));
  EXPECT_EQ(LockProcess(dir, "agent_1").message(), "Cannot lock file");
  EXPECT_EQ(InChild([&] { return LockProcess(dir, "agent_1") ? 5 : 0; }), 5);
  EXPECT_EQ(InChild([&] { return LockProcess(dir, "agent_2") ? 5 : 0; }), 0);
  // The refused attempt above did not drop the lock held here.
  EXPECT_EQ(InChild([&] { return LockProcess(dir, "agent_1") ? 5 : 0; }), 5);

  // A child holds "agent_3" until told to end; after it ends the lock can be taken here.
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c = LockProcess(dir, "agent_3") ? 'n' : 'y';
    (void)!::write(from_child[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(from_child[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_EQ(LockProcess(dir, "agent_3").message(), "Cannot lock file");
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(LockProcess(dir, "agent_3"));
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
}

TEST_F(LockTest, LockFileNoBlockOnReadOnlyDescriptors) {
  fs::create_directories(dir_);
  const std::string file = (dir_ / "f").string();
  std::ofstream(file).close();
  const int a = ::open(file.c_str(), O_RDONLY);
  const int b = ::open(file.c_str(), O_RDONLY);
  EXPECT_FALSE(LockFileNoBlock(a));
  EXPECT_EQ(LockFileNoBlock(b).message(), "Cannot lock file");
  ::close(a);
  EXPECT_FALSE(LockFileNoBlock(b));
  ::close(b);
  EXPECT_EQ(LockFileNoBlock(-1).message(), "Cannot lock file");
}

TEST(LockDeathTest, DirectoryThatCannotBeMadeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  // A directory under a file that is not one.
  EXPECT_EXIT(
      (void)LockProcess("/dev/null/ombrix", "agent_1"), ::testing::ExitedWithCode(1),
      "\\[FATAL\\] pid\\[[0-9]+\\] error creating locking directory \\(/dev/null/ombrix\\): "
      "mkdir /dev/null: Not a directory\n$");
}

// The first call of the process logs its result; so this is the only test that calls it.
TEST(SupervisorTest, MarkerMustBeNonEmpty) {
  log::testing::LogCapture::Scope capture(log::kDebug);
  ::setenv("__OM_SUPERVISOR", "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::setenv("__OM_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::unsetenv("__OM_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__OM_SUPERVISOR", "om-supervisor", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::unsetenv("__OM_SUPERVISOR");
  ASSERT_EQ(capture->Lines().size(), 1u);
  EXPECT_THAT(capture->Lines()[0], ::testing::EndsWith("] IsSupervisorChild true\n"));
}

}  // namespace
}  // namespace om::locking
