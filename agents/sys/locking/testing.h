// Test support of the lock suites: a fresh folder for each case, removed after it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log/log.h"

namespace om::locking::testing {

// An empty, not yet made folder under the temporary one, named by the process and the running
// case, so that suites running at the same time (Linux and wine ones among them) never meet.
inline std::filesystem::path FreshTestDir() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("locking_test_" + std::to_string(log::Pid()) + "_" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

// A fixture whose `dir_` is FreshTestDir().
class FreshDirTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_ = FreshTestDir();
};

}  // namespace om::locking::testing
