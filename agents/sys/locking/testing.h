// Test support of the lock suites: a fresh folder for each case.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "log/log.h"

namespace om::locking::testing {

// Removes `dir` and what it holds as far as the system lets it. The lock files are read-only,
// which on Windows stops their removal until they are made writable again.
inline void RemoveTestDir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(dir, ec);
}

// An empty, not yet made folder under the temporary one, named by the process and the running
// case, so that suites running at the same time (Linux and wine ones among them) never meet.
inline std::filesystem::path FreshTestDir() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("locking_test_" + std::to_string(log::Pid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  RemoveTestDir(dir);
  return dir;
}

// A fixture whose `dir_` is FreshTestDir(), removed after the case.
class FreshDirTest : public ::testing::Test {
 protected:
  void TearDown() override { RemoveTestDir(dir_); }
  std::filesystem::path dir_ = FreshTestDir();
};

}  // namespace om::locking::testing
