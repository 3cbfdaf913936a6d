/*
 * Runs the rotating log file against a real temporary directory with a clock the tests control.
 * The fixture opens writers whose clock reads a field, so a test moves time by changing that field
 * and can predict each backup's name. Tests then compare the sorted directory listing and the file
 * contents. They cover rotation, pruning, backup names, and recovery when the file or its
 * directory disappears.
 */
#include "log/logfile/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/files/path.h"

namespace om::log::logfile {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::chrono::system_clock::time_point Utc(int year, int mon, int day, int hour, int min, int sec) {
  using namespace std::chrono;
  // The sum starts at midnight UTC, so the expected stamps do not depend on the machine's time
  // zone. The year type is spelled out in full because the parameter of the same name hides it.
  return sys_days(std::chrono::year(year) / mon / day) + hours(hour) + minutes(min) + seconds(sec);
}

// A temporary directory (with wildcard characters in its name, which must be taken literally,
// and letters outside ASCII, which the file's UTF-8 name must keep), a live file in it and a
// clock the test moves.
class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           files::PathFromUtf8("logfile_test[" + std::to_string(std::random_device()()) +
                               "] Zo\u00eb \u65e5\u672c " +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    live_ = files::Utf8Of(dir_ / "agent.log");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Writer> Open(Options opts) {
    // The lambda reads now_ at each rotation, so changing the field also affects a writer that is
    // already open. It holds the fixture's address, so the writer must not outlive the test.
    auto [w, err] = New(live_, opts, [this] { return now_; });
    EXPECT_FALSE(err) << err.message();
    // The move must be written out: w is a structured binding, which a return statement does not
    // move by itself, and the pointer cannot be copied.
    return std::move(w);
  }
  void Write(Writer& w, const std::string& text) {
    auto [n, err] = w.Write(text);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, text.size());
  }
  void Touch(const std::string& name, const std::string& content = "") {
    std::ofstream(dir_ / files::PathFromUtf8(name), std::ios::binary) << content;
  }
  std::string Read(const std::string& name) {
    // A file that cannot be opened reads as an empty string, so a test that expects an empty file
    // must also see its name in Files().
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(files::Utf8Of(e.path().filename()));
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string live_;
  // Half past the minute: one step of 20 seconds stays within 03:04 and a second one reaches
  // 03:05.
  std::chrono::system_clock::time_point now_ = Utc(2024, 1, 2, 3, 4, 30);
};

TEST_F(LogfileTest, AppendsToAnExistingFile) {
  Touch("agent.log", "before\n");
  auto w = Open({});
  Write(*w, "after\n");
  EXPECT_EQ(Read("agent.log"), "before\nafter\n");
}

TEST_F(LogfileTest, OpeningErrorMakesNoWriter) {
  auto [w, err] = New(files::Utf8Of(dir_ / "no" / "such" / "agent.log"), {});
  EXPECT_TRUE(err);
  EXPECT_EQ(w, nullptr);
}

TEST_F(LogfileTest, ZeroMaxSizeNeverRotates) {
  // A backup limit has no effect without a size limit: all 262144 bytes stay in one file.
  auto w = Open({.MaxSize = 0, .MaxBackups = 1});
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 64; ++i) Write(*w, chunk);
  EXPECT_THAT(Files(), ElementsAre("agent.log"));
  EXPECT_EQ(fs::file_size(files::PathFromUtf8(live_)), 64u * 4096u);
}

TEST_F(LogfileTest, RotationsWithinOneMinuteGetAnIndex) {
  // Each line has 7 bytes, so from the second write on each one rotates. A backup is stamped with
  // the time of its rotation, not of its content: line-4 is written at 03:04:50 but ends up in the
  // 0305 backup.
  auto w = Open({.MaxSize = 10});
  Write(*w, "line-1\n");
  Write(*w, "line-2\n");  // 7 + 7 > 10: the first line goes to a backup
  now_ += std::chrono::seconds(20);
  Write(*w, "line-3\n");             // same minute: ".1"
  Write(*w, "line-4\n");             // ".2"
  now_ += std::chrono::seconds(20);  // 03:05:10
  Write(*w, "line-5\n");             // a new minute: no index
  EXPECT_THAT(Files(),
              ElementsAre("agent.log", "agent.log.20240102.0304", "agent.log.20240102.0304.1",
                          "agent.log.20240102.0304.2", "agent.log.20240102.0305"));
  EXPECT_EQ(Read("agent.log.20240102.0304"), "line-1\n");
  EXPECT_EQ(Read("agent.log.20240102.0304.1"), "line-2\n");
  EXPECT_EQ(Read("agent.log.20240102.0304.2"), "line-3\n");
  EXPECT_EQ(Read("agent.log.20240102.0305"), "line-4\n");
  EXPECT_EQ(Read("agent.log"), "line-5\n");
}

TEST_F(LogfileTest, WriteLargerThanMaxSizeRotatesFirstEvenAnEmptyFile) {
  auto w = Open({.MaxSize = 5});
  // 0 + 10 is more than 5, so the empty file is renamed as well. The text then goes whole into the
  // new file, since a write is not split to fit the limit.
  Write(*w, "0123456789");
  EXPECT_THAT(Files(), ElementsAre("agent.log", "agent.log.20240102.0304"));
  EXPECT_EQ(Read("agent.log.20240102.0304"), "");
  EXPECT_EQ(Read("agent.log"), "0123456789");
  Write(*w, "abcdefghij");
  EXPECT_EQ(Read("agent.log.20240102.0304.1"), "0123456789");
  EXPECT_EQ(Read("agent.log"), "abcdefghij");
}

TEST_F(LogfileTest, PrunesToMaxBackups) {
  Touch("agent.log.20240102.0302", "two minutes ago");
  Touch("agent.log.20240102.0303", "one minute ago");
  Touch("agent.log", "live");
  auto w = Open({.MaxSize = 8, .MaxBackups = 2});
  // 4 + 5 is more than 8, so this write rotates. The two old backups already fill the limit; the
  // older one is deleted and the live file takes its place.
  Write(*w, "next\n");
  EXPECT_THAT(Files(),
              ElementsAre("agent.log", "agent.log.20240102.0303", "agent.log.20240102.0304"));
  EXPECT_EQ(Read("agent.log.20240102.0304"), "live");
  EXPECT_EQ(Read("agent.log"), "next\n");
}

TEST_F(LogfileTest, OneBackupKeepsOnlyTheNewest) {
  auto w = Open({.MaxSize = 4, .MaxBackups = 1});
  // The first line fills the file exactly and does not rotate. The second makes backup 0304; the
  // third deletes it, yet the new one is named ".1", because the writer remembers the last name it
  // used.
  for (const char* line : {"aaa\n", "bbb\n", "ccc\n"}) Write(*w, line);
  EXPECT_THAT(Files(), ElementsAre("agent.log", "agent.log.20240102.0304.1"));
  EXPECT_EQ(Read("agent.log.20240102.0304.1"), "bbb\n");
}

TEST_F(LogfileTest, TheNewestBackupIsLearnedFromTheDirectory) {
  // Written by an earlier run in this same minute.
  Touch("agent.log.20240102.0304.3");
  Touch("agent.log.20240102.0304");
  Touch("agent.log", "live");
  // The earlier backups have indexes 3 and 0. The higher one counts as the newest, so the next
  // name is ".4".
  auto w = Open({.MaxSize = 4});
  Write(*w, "x");
  EXPECT_EQ(Read("agent.log.20240102.0304.4"), "live");
}

TEST_F(LogfileTest, OnlyWellFormedBackupsAreListedCountedAndDeleted) {
  const std::vector<std::string> strangers = {
      "agent.log.20240102.0304.x",
      "agent.log.20240102.030",
      "agent.log.2024010.03045",
      "agent.log.20240102.0304.1.2",
      "agent.log.20240102.0304.",
      "agent.logs.20240102.0304",
      "agent.log.20240102.0300.99999999999999999999",  // index too large for the integer
  };
  for (const auto& s : strangers) Touch(s);
  Touch("agent.log.20231231.2359");
  Touch("agent.log.20240102.0300.2");
  Touch("agent.log.20240102.0300.10");
  Touch("agent.log.20240102.0300");
  Touch("agent.log.20240102.0301.007");
  // The index is read as a number, so "007" gives 7, and 10 comes before 2. Within a minute the
  // backup without an index is the oldest.
  EXPECT_THAT(Backups(live_),
              ElementsAre(BackupInfo{"20240102.0301", 7}, BackupInfo{"20240102.0300", 10},
                          BackupInfo{"20240102.0300", 2}, BackupInfo{"20240102.0300", 0},
                          BackupInfo{"20231231.2359", 0}));

  Touch("agent.log", "live");
  auto w = Open({.MaxSize = 4, .MaxBackups = 2});
  // Of the five real backups only the newest survives, next to the one made now. The strangers
  // neither count towards the limit of 2 nor get deleted.
  Write(*w, "x");
  std::vector<std::string> want = strangers;
  want.insert(want.end(), {"agent.log", "agent.log.20240102.0301.007", "agent.log.20240102.0304"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Files(), want);
}

TEST_F(LogfileTest, NoBackupsGivesAnEmptyList) { EXPECT_THAT(Backups(live_), IsEmpty()); }

TEST_F(LogfileTest, BackupNames) {
  EXPECT_EQ(BackupName("/v/a.log", {"20240102.0304", 0}), "/v/a.log.20240102.0304");
  EXPECT_EQ(BackupName("/v/a.log", {"20240102.0304", 12}), "/v/a.log.20240102.0304.12");
}

TEST_F(LogfileTest, RemovedFileIsRecreatedAtTheNextLine) {
  auto w = Open({.MaxSize = 1000});
  Write(*w, "first\n");
  // The next write finds no file at the path and creates one, so "first" is gone and only "second"
  // is left.
  fs::remove(files::PathFromUtf8(live_));
  Write(*w, "second\n");
  EXPECT_EQ(Read("agent.log"), "second\n");
  // Renamed away by an outside tool: the writer follows the path, not the old file.
  fs::rename(files::PathFromUtf8(live_), dir_ / "moved.log");
  Write(*w, "third\n");
  EXPECT_EQ(Read("agent.log"), "third\n");
  EXPECT_EQ(Read("moved.log"), "second\n");
}

TEST_F(LogfileTest, FailedReopenFailsThatWriteOnly) {
  auto w = Open({});
  Write(*w, "first\n");
  fs::remove_all(dir_);
  // Calls the writer directly, because the fixture's Write expects success. The directory is gone
  // and opening does not create it, so the line is lost; once the directory is back, the same
  // writer works again.
  auto [n, err] = w->Write("lost\n");
  EXPECT_TRUE(err);
  EXPECT_EQ(n, 0u);
  fs::create_directories(dir_);
  Write(*w, "back\n");
  EXPECT_EQ(Read("agent.log"), "back\n");
}

TEST_F(LogfileTest, CloseTwiceIsAnInvalidArgument) {
  auto w = Open({});
  Write(*w, "x\n");
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(w->Close().message(), "invalid argument");
  // A write after Close opens the file again.
  Write(*w, "y\n");
  EXPECT_EQ(Read("agent.log"), "x\ny\n");
}

}  // namespace
}  // namespace om::log::logfile
