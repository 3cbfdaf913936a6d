/*
 * Exercises the logger through its public calls and compares the text that reaches a destination.
 * Level and destination belong to the whole process, so the fixture installs a fresh in-memory
 * capture at INFO before each test and undoes both afterwards. Most tests set a level, make calls
 * and read back either whole lines or bodies, which leave out the date and time. The file test
 * swaps the capture for a real file, and the fatal functions run in child processes because they
 * end the process.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ts/calendar.h"
#include "log/testing/log_capture.h"

namespace om::log {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::MatchesRegex;
using ::testing::Not;

// Each test starts at INFO with its own capture as the destination. TearDown matters because a
// test may leave the logger closed or at another level, and that state would carry over into the
// next test of this process.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kInfo);
    SetDestination(capture_);
  }
  void TearDown() override {
    ResetDestination();
    SetLevel(kInfo);
  }
  std::string Pid() const { return std::to_string(::getpid()); }

  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
};

// Counts how often its text form was asked for.
struct Costly {
  // A pointer lets the const String() count, and makes copies of the value share one counter.
  int* calls;
  std::string String() const {
    ++*calls;
    return "costly";
  }
};

TEST_F(LogTest, LevelDecidesWhichFunctionsWrite) {
  struct Case {
    int set;
    int stored;
    bool debug, warn, info;
  };
  // Values outside the range are pulled in: -1 reads back as 0, and 7 and 9 read back as 6.
  // Warnings start at 3, info lines at 4 and debug lines at 6; levels 1 and 2 write none of the
  // three kinds.
  const Case cases[] = {
      {-1, 0, false, false, false}, {0, 0, false, false, false}, {1, 1, false, false, false},
      {2, 2, false, false, false},  {3, 3, false, true, false},  {4, 4, false, true, true},
      {5, 5, false, true, true},    {6, 6, true, true, true},    {7, 6, true, true, true},
      {9, 6, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    // A new capture for each row, so that lines from earlier rows do not count.
    auto capture = std::make_shared<LogCapture>();
    SetDestination(capture);
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.stored);
    Debugf("%s", "d");
    Debugln("d");
    Warn("w");
    Warnf("%s", "w");
    Warnln("w");
    Print("i");
    Printf("%s", "i");
    Println("i");
    std::vector<std::string> want;
    // The pid appears from INFO up, whatever the kind of line: a warning is "[WARN] w" at level 3
    // but "[WARN] pid[N] w" at level 4.
    const std::string pid = c.stored >= kInfo ? "pid[" + Pid() + "] " : "";
    // The repeat counts match the calls above (two debug, three warn, three info), and the order
    // of the inserts must match the order of those calls.
    if (c.debug) want.insert(want.end(), 2, "[DEBUG] " + pid + "d\n");
    if (c.warn) want.insert(want.end(), 3, "[WARN] " + pid + "w\n");
    if (c.info) want.insert(want.end(), 3, "[INFO] " + pid + "i\n");
    EXPECT_EQ(capture->Bodies(), want);
  }
}

TEST_F(LogTest, HeaderIsLocalDateAndTime) {
  Printf("hello");
  ASSERT_EQ(capture_->Lines().size(), 1u);
  const std::string line = capture_->Lines()[0];
  // The pattern has to match the whole line, so extra text before the date or after the newline
  // fails too.
  EXPECT_THAT(line, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "\\[INFO\\] pid\\[[0-9]+\\] hello\n"));
  // The date is today's local date (allowing for a midnight passing during the test).
  std::time_t now = std::time(nullptr);
  char today[16], yesterday[16];
  std::tm tm = ts::LocalTime(now);
  std::strftime(today, sizeof today, "%Y/%m/%d", &tm);
  // The clock is read after the line was written. If that happened at 23:59:59 and now is
  // 00:00:01, five seconds back is 23:59:56, which gives the date the line carries.
  tm = ts::LocalTime(now - 5);
  std::strftime(yesterday, sizeof yesterday, "%Y/%m/%d", &tm);
  EXPECT_TRUE(line.rfind(today, 0) == 0 || line.rfind(yesterday, 0) == 0) << line;
}

// A line written right after a whole second of the wall clock carries that second, not the one
// before (a coarse clock lags behind the tick for a few milliseconds).
TEST_F(LogTest, HeaderSecondIsNeverBehindTheWallClock) {
  using std::chrono::system_clock;
  auto seconds_of = [](system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  for (int i = 0; i < 3; ++i) {
    // Wait for the next whole second: sleep to just before it, then watch it pass.
    const auto start = system_clock::now();
    const auto next = system_clock::time_point(std::chrono::seconds(seconds_of(start) + 1));
    // A sleep may overrun, so it ends 2 ms early and the loop below polls until the second has
    // turned. The write then falls right behind the tick.
    std::this_thread::sleep_until(next - std::chrono::milliseconds(2));
    system_clock::time_point before;
    do {
      before = system_clock::now();
    } while (before < next);
    Printf("tick");
    const auto after = system_clock::now();
    const std::string line = capture_->Lines().back();
    // The stamp is one of the seconds the write spanned.
    std::vector<std::string> spanned;
    // The range starts at the second just reached, so a stamp that is one second behind is not in
    // the list. It holds two stamps when the write itself crosses a tick.
    for (std::time_t t = seconds_of(before); t <= seconds_of(after); ++t) {
      const std::tm tm = ts::LocalTime(t);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
      spanned.push_back(stamp);
    }
    EXPECT_THAT(spanned, ::testing::Contains(line.substr(0, spanned[0].size()))) << line;
  }
}

TEST_F(LogTest, SourceLevelShowsFileAndLineOfTheCall) {
  SetLevel(kSource);
  // This line and the three calls below must stay on consecutive lines: the expected numbers are
  // counted from here as line, line + 1 and line + 2.
  const int line = __LINE__ + 1;
  Debugf("x=%d", 1);
  Println("y", 2);  // the value forms carry the location too
  Warnln("z");
  SetLevel(kDebug);
  Warnln("plain");
  const std::vector<std::string> lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string where = "log_test.cpp:";
  EXPECT_THAT(lines[0], HasSubstr(" " + where + std::to_string(line) + ": [DEBUG] pid["));
  EXPECT_THAT(lines[1], HasSubstr(" " + where + std::to_string(line + 1) + ": [INFO] pid["));
  EXPECT_THAT(lines[2], HasSubstr(" " + where + std::to_string(line + 2) + ": [WARN] pid["));
  // At DEBUG the location is gone again, so it belongs to the source level alone.
  EXPECT_THAT(lines[3], Not(HasSubstr(where)));
}

TEST_F(LogTest, MessageForms) {
  struct Case {
    std::function<void()> call;
    std::string body;
  };
  // Warn puts a space only between two operands that are both not strings, hence "a1 2btrue";
  // Warnln puts one between all operands. A message that already ends in a newline gets no second
  // one.
  const Case cases[] = {
      {[] { Warn("a", 1, 2, "b", true); }, "a1 2btrue\n"},
      {[] { Warnln("a", 1, 2, "b"); }, "a 1 2 b\n"},
      {[] { Warnf("%v|%q|%5d", std::chrono::seconds(90), "x", 7); }, "1m30s|\"x\"|    7\n"},
      {[] { Warnf("ends in a newline\n"); }, "ends in a newline\n"},
      {[] { Warnf("%v", Error()); }, "<nil>\n"},
      {[] { Warnln(); }, "\n"},
  };
  // Each form runs twice into one capture, first at WARN without the pid and then at VERBOSE with
  // it, to show that the level changes the prefix and not the message.
  for (const Case& c : cases) {
    auto capture = std::make_shared<LogCapture>();
    SetDestination(capture);
    SetLevel(kWarn);
    c.call();
    SetLevel(kVerbose);
    c.call();
    EXPECT_THAT(capture->Bodies(),
                ElementsAre("[WARN] " + c.body, "[WARN] pid[" + Pid() + "] " + c.body))
        << c.body;
  }
}

TEST_F(LogTest, SuppressedLinesAreNotFormatted) {
  int calls = 0;
  const Costly costly{&calls};
  // At WARN the five info and debug calls below are dropped. A count above zero would mean that a
  // message was built before its level was checked.
  SetLevel(kWarn);
  Printf("%v", costly);
  Println(costly);
  Print(costly);
  Debugf("%v", costly);
  Debugln(costly);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture_->Lines().empty());
  Warnf("%v", costly);
  EXPECT_EQ(calls, 1);
}

// At WARN ordinary lines have no pid, but this one does. The call returns instead of ending the
// process, which is why a second one can follow; at DISABLED it writes nothing.
TEST_F(LogTest, OutputFatalWithPidAlwaysCarriesThePid) {
  SetLevel(kWarn);
  OutputFatalWithPid(Here(), "boom\n");
  SetLevel(kDisabled);
  OutputFatalWithPid(Here(), "silent\n");
  EXPECT_THAT(capture_->Bodies(), ElementsAre("[FATAL] pid[" + Pid() + "] boom\n"));
}

// PrintlnLast writes its line and shuts the logger in one call, after which even warnings and
// fatal lines are dropped. SetDestination is what opens it again.
TEST_F(LogTest, LastLineClosesTheLoggerUntilANewDestination) {
  Println("before");
  PrintlnLast("exiting on", "terminated");
  Println("after");
  Warnf("late %d", 1);
  OutputFatalWithPid(Here(), "late fatal\n");
  EXPECT_THAT(capture_->Bodies(), ElementsAre("[INFO] pid[" + Pid() + "] before\n",
                                              "[INFO] pid[" + Pid() + "] exiting on terminated\n"));

  // Below INFO the last line is not written, and the logger is closed all the same.
  auto quiet = std::make_shared<LogCapture>();
  SetDestination(quiet);
  // The last line is an info line, so WARN suppresses it. The warning after it would pass this
  // level, so its absence shows that the logger is closed.
  SetLevel(kWarn);
  PrintlnLast("exiting on", "terminated");
  Warnln("after");
  EXPECT_THAT(quiet->Lines(), ElementsAre());

  auto reopened = std::make_shared<LogCapture>();
  SetDestination(reopened);
  SetLevel(kInfo);
  Warnln("again");
  EXPECT_THAT(reopened->Bodies(), ElementsAre("[WARN] pid[" + Pid() + "] again\n"));
}

TEST_F(LogTest, LevelNames) {
  const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                         "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), names[i]);
}

TEST_F(LogTest, UseLogfileSwitchesTheDestination) {
  namespace fs = std::filesystem;
  // The pid keeps concurrent runs apart, and the removal clears what an earlier process with the
  // same pid may have left.
  const fs::path dir = fs::temp_directory_path() / ("log_test_" + Pid());
  fs::remove_all(dir);
  fs::create_directories(dir);

  // A failing switch leaves the logger as it was.
  Error err = UseLogfile((dir / "missing" / "agent.log").string(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("agent.log"));
  Println("still here");
  EXPECT_EQ(capture_->Bodies().size(), 1u);

  Options opts;
  opts.MaxSize = 1000000;
  ASSERT_FALSE(UseLogfile((dir / "agent.log").string(), &opts));
  SetLevel(kWarn);
  Warnf("to the file %d", 1);
  Warnln("and again");
  // The file is read while it is still the destination, so each line must have reached it by the
  // time its call returned.
  std::ifstream in(dir / "agent.log");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_THAT(content.str(), MatchesRegex("[0-9/]{10} [0-9:]{8} \\[WARN\\] to the file 1\n"
                                          "[0-9/]{10} [0-9:]{8} \\[WARN\\] and again\n"));
  EXPECT_EQ(capture_->Bodies().size(), 1u);

  // A stop that wrote the last line before start-up reached the switch: the file gets nothing,
  // and the line written to the old destination stays the process's last.
  SetDestination(capture_);
  SetLevel(kInfo);
  PrintlnLast("stopped during start-up on", "terminated");
  // Unlike SetDestination, this switch succeeds without reopening a closed logger: late.log is
  // created but stays at 0 bytes.
  ASSERT_FALSE(UseLogfile((dir / "late.log").string(), &opts));
  Println("starting");
  EXPECT_EQ(fs::file_size(dir / "late.log"), 0u);
  EXPECT_THAT(capture_->Bodies().back(), HasSubstr("stopped during start-up on terminated"));

  ResetDestination();
  fs::remove_all(dir);
}

TEST_F(LogTest, SyslogIsUnsupported) {
  EXPECT_EQ(UseSyslog("om-docdb-control_42").message(), "syslog unsupported");
}

// The fatal functions end the process with status 1, written or not; below INFO without the pid.
TEST(LogDeathTest, FatalFunctionsExitWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // children re-run the binary
  struct Case {
    int level;
    std::function<void()> call;
    std::string stderr_re;
  };
  // The patterns are searched for within the child's stderr, so "^$" demands that nothing at all
  // was written. Those without a leading "^" pin only the end of the line and leave the date and
  // time open.
  const Case cases[] = {
      {kDisabled, [] { Fatal("gone"); }, "^$"},
      {kDisabled, [] { Fatalf("gone %d", 1); }, "^$"},
      {kDisabled, [] { Fatalln("gone"); }, "^$"},
      {kFatal, [] { Fatal("gone", 1, 2); }, "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] gone1 2\n$"},
      {kWarn, [] { Fatalf("gone %q", "x"); }, "^[0-9/]{10} [0-9:]{8} \\[FATAL\\] gone \"x\"\n$"},
      {kInfo, [] { Fatalln("gone", 1); }, "\\[FATAL\\] pid\\[[0-9]+\\] gone 1\n$"},
      {kInfo, [] { Logger().Fatalln("via", "logger"); },
       "\\[FATAL\\] pid\\[[0-9]+\\] via logger\n$"},
      {kSource, [] { Fatalln("here"); },
       " log_test\\.cpp:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] here\n$"},
      {kSource, [] { Fatalf("here"); },
       " log_test\\.cpp:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] here\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stderr_re);
    // The level is set inside the block, so it changes in the child only.
    EXPECT_EXIT(
        {
          SetLevel(c.level);
          c.call();
        },
        ::testing::ExitedWithCode(1), c.stderr_re);
  }
}

}  // namespace
}  // namespace om::log
