// The live file's POSIX mode: owner read and write, group read, whatever the process's umask
// allows beyond that.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/logfile/logfile.h"

namespace om::log::logfile {
namespace {

namespace fs = std::filesystem;

TEST(LogfileModeTest, CreatesTheLiveFileOwnerReadWriteGroupRead) {
  const fs::path dir =
      fs::temp_directory_path() / ("logfile_mode_test-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string live = (dir / "agent.log").string();
  const mode_t old_umask = ::umask(022);
  auto [w, err] = New(live, {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(w->Write("one\n").value, 4u);
  EXPECT_EQ(w->Write("two\n").value, 4u);
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream in(live);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "one\ntwo\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace om::log::logfile
