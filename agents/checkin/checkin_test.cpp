/*
 * Tests the registry, the sending and the schedule against a fake service and a settable clock
 * that starts at second 1000. Setup hands the fake to the check-in, tasks report through their
 * states or directly through Update, and Send delivers a status that the fake copies for
 * inspection. The schedule tests queue ticks in advance and close the queue, so SendLoop runs on
 * the test's own thread and returns once the ticks are used up. Log lines serve as the second
 * source of evidence.
 */
#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "agents/checkin/testing/checkin_case.h"

namespace om::checkin {
namespace {

using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint At(int64_t s) { return TimePoint(seconds(s)); }

api::ApiResponse Response(int code, std::string status) {
  api::ApiResponse r;
  r.http.status_code = code;
  r.http.status = std::move(status);
  return r;
}

// Records what it is sent and answers with `reply`, which a test may change between calls.
// `on_checkin` gets the number of check-ins so far, this one included, and runs while `mu` is
// held, so it must not call back into the fake.
class FakeService : public Service {
 public:
  struct CheckInCall {
    uint64_t host;
    std::string agent;
    // A copy, so reports made after a check-in don't alter what was recorded for it.
    api::AgentStatus status;
  };

  Reply CheckIn(uint64_t host_id, const std::string& agent,
                const api::AgentStatus& status) override {
    std::lock_guard<std::mutex> lock(mu);
    checkins.push_back({host_id, agent, status});
    if (on_checkin) on_checkin(checkins.size());
    return reply;
  }
  Reply CreateEvent(api::Event& event) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(event);
    return reply;
  }

  std::mutex mu;
  Reply reply{Response(200, "200 OK"), {}};
  std::function<void(std::size_t)> on_checkin;
  std::vector<CheckInCall> checkins;
  std::vector<api::Event> events;
};

class CheckinTest : public ::testing::Test, protected testing::CheckinCase {
 protected:
  // Shared because Setup stores a shared pointer to the service in the registry.
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
};

TEST_F(CheckinTest, BodyCarriesProcessFactsAndEveryTask) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  checkin::Setup("om-docdb-control", "1.9.155", "1.9.155 built by ci " + rev, service_);
  // Moving the clock after Setup separates the two times: Started stays at 1000 while Ts follows
  // each Send.
  clock_->Set(At(1005));
  Send(42);  // no tasks yet: an empty list, not null
  {
    // The state is destroyed at the end of this block, but its record stays in the registry and
    // must still appear in the second check-in.
    auto ended = StartWithTimeout("ended", {});
    ended->Warn("slow");
    ended->Exit();
  }
  auto running = StartWithTimeout("running", {});
  clock_->Set(At(1010));
  running->Error("cannot reach AWS");
  Send(42);
  running->Exit();

  ASSERT_EQ(service_->checkins.size(), 2u);
  const auto& first = service_->checkins[0];
  EXPECT_EQ(first.host, 42u);
  EXPECT_EQ(first.agent, "om-docdb-control");
  EXPECT_EQ(first.status.Pid, ::getpid());
  EXPECT_EQ(first.status.Version, "1.9.155");
  EXPECT_EQ(first.status.Started, 1000u);
  EXPECT_EQ(first.status.Sha, rev);
  EXPECT_EQ(first.status.Ts, 1005u);
  ASSERT_TRUE(first.status.Tasks.has_value());
  EXPECT_TRUE(first.status.Tasks->empty());

  const auto& second = service_->checkins[1];
  EXPECT_EQ(second.status.Ts, 1010u);
  EXPECT_EQ(second.status.Started, 1000u);
  ASSERT_TRUE(second.status.Tasks.has_value());
  // Indexed by name so that the checks don't depend on the order of the list.
  std::map<std::string, api::AgentTaskStatus> tasks;
  for (const auto& t : *second.status.Tasks) tasks[t.Name] = t;
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks["ended"].Status, "ExitedWarn");
  EXPECT_EQ(tasks["ended"].Event, "");  // a later report drops the warning's message
  EXPECT_EQ(tasks["ended"].Ts, 1005u);
  EXPECT_EQ(tasks["running"].Status, "Error");
  EXPECT_EQ(tasks["running"].Event, "cannot reach AWS");
  EXPECT_EQ(tasks["running"].Ts, 1010u);
}

TEST_F(CheckinTest, ShaIsTheTextAfterTheLastBlankUnlessThatBlankComesFirst) {
  // A blank at index 0 counts as none, so " 0123abc" gives nothing. In "  two" the last blank is
  // at index 1, which is enough to take "two".
  const struct {
    const char* build;
    const char* sha;
  } cases[] = {
      {"", ""},         {"1.9.155", ""},
      {" 0123abc", ""}, {"1.9.155 2026-01-02 0123abc", "0123abc"},
      {"1.9.155 ", ""}, {"  two", "two"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    checkin::Setup("agent", "1", c.build, service_);
    Send(1);
    EXPECT_EQ(service_->checkins.back().status.Sha, c.sha);
  }
}

TEST_F(CheckinTest, SendLogsEachOutcome) {
  // The 204 case has no error but isn't 200 either, so it takes the middle branch of Send. Its
  // code shows up twice because the status text begins with the code as well.
  const struct {
    Reply reply;
    const char* level;
    const char* message;
  } cases[] = {
      {{std::nullopt, Error::New("dial tcp: connection refused")},
       "WARN",
       "checkin failed: dial tcp: connection refused"},
      {{Response(204, "204 No Content"), {}},
       "INFO",
       "checkin failed with http status 204 204 No Content"},
      {{Response(200, "200 OK"), {}}, "INFO", "checkin OK"},
  };
  checkin::Setup("agent", "1", "", service_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    logs_->Clear();
    service_->reply = c.reply;
    Send(9);
    EXPECT_EQ(logs_->Messages(c.level), std::vector<std::string>{c.message});
  }
}

TEST_F(CheckinTest, ScheduleChecksInOncePerMinuteAtTheSeedsSecond) {
  // MD5("token:7") bytes 4..7 = 1199990991; within [1020, 1080) that gives 1057 and within
  // [1080, 1140) 1136.
  EXPECT_EQ(internal::ScheduleSeed("token", 7), 1199990991u);
  checkin::Setup("agent", "1", "", service_);
  // The clock stands still unless this hook moves it. Without the move, the second check-in would
  // compute base 1020 again and choose 1057 once more; at 1075 the base is 1134 / 60 * 60 = 1080
  // and the choice 1136.
  service_->on_checkin = [&](std::size_t n) {
    if (n == 2) clock_->Set(At(1075));  // the second check-in happens late in the minute
  };
  polytick::TickQueue ticks(10);
  // The tick at 1000 passes because nothing is scheduled yet. Those at 1019 and 1056 come before
  // 1057, and those at 1058, 1079 and 1135 before 1136, so they are skipped.
  for (int64_t t : {1000, 1019, 1056, 1057, 1058, 1079, 1135, 1136}) ticks.Send(At(t));
  ticks.Close();
  SendLoop("token", 7, ticks);

  ASSERT_EQ(service_->checkins.size(), 3u);  // at 1000, 1057 and 1136
  EXPECT_EQ(service_->checkins[0].host, 7u);
  // 1057 is 17:37 and 1136 is 18:56. The last line repeats the one before it because the clock
  // still reads 1075 after the third check-in.
  EXPECT_EQ(logs_->Messages("DEBUG"),
            (std::vector<std::string>{
                "\tCheckin done! Go again at 1970-01-01 00:17:37 +0000 UTC",
                "\tCheckin done! Go again at 1970-01-01 00:18:56 +0000 UTC",
                "\tCheckin done! Go again at 1970-01-01 00:18:56 +0000 UTC",
            }));
}

TEST_F(CheckinTest, ScheduleStaysWithinTheNextMinuteForAnySeed) {
  checkin::Setup("agent", "1", "", service_);
  // These sit on both sides of a minute boundary: 1000 and 1020 round up to 1020, 1021 and 1079 to
  // 1080.
  for (int64_t now : {1000, 1020, 1021, 1079}) {
    clock_->Set(At(now));
    // The host is part of the hashed text, so every pass tries another salt.
    for (uint64_t host = 1; host <= 20; ++host) {
      logs_->Clear();
      polytick::TickQueue ticks(2);
      ticks.Send(At(now));
      ticks.Close();
      SendLoop("seed", host, ticks);
      const int64_t base = (now + 59) / 60 * 60;
      const auto lines = logs_->Messages("DEBUG");
      ASSERT_EQ(lines.size(), 1u);
      // The line ends in "mm:ss +0000 UTC", which is 15 characters, so the minutes start 15 and
      // the seconds 12 from the end. The hour is left out, hence the comparison with `base %
      // 3600`.
      const int64_t second = std::stoll(lines[0].substr(lines[0].size() - 15, 2)) * 60 +
                             std::stoll(lines[0].substr(lines[0].size() - 12, 2));
      EXPECT_GE(second, base % 3600);
      EXPECT_LT(second, base % 3600 + 60);
    }
  }
}

TEST_F(CheckinTest, StartupAndShutdownEvents) {
  // No Setup is needed here: the event functions use the service they are given and never touch
  // the registry.
  SendStartupEvent(*service_, 5, "om-docdb-control", "1.9.155");
  clock_->Set(At(2000));
  SendShutdownEvent(*service_, 5, "om-docdb-control 1.9.155 stopped: signal received (interrupt)");
  ASSERT_EQ(service_->events.size(), 2u);
  const api::Event& start = service_->events[0];
  EXPECT_EQ(start.Start, 1000u);
  EXPECT_EQ(start.UUID.size(), 32u);
  EXPECT_EQ(start.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(start.Host, 5u);
  EXPECT_EQ(start.Type, "Agent Startup");
  EXPECT_EQ(start.Level, "info");
  EXPECT_EQ(start.Message, "om-docdb-control starting version 1.9.155");
  EXPECT_EQ(start.Group, "");  // left for the client to fill
  const api::Event& stop = service_->events[1];
  EXPECT_EQ(stop.Start, 2000u);
  EXPECT_EQ(stop.Type, "Agent Shutdown");
  EXPECT_EQ(stop.Message, "om-docdb-control 1.9.155 stopped: signal received (interrupt)");
  // Every event gets an identifier of its own.
  EXPECT_NE(stop.UUID, start.UUID);
  EXPECT_EQ(logs_->Messages("INFO"), (std::vector<std::string>{"sent agent startup event to API",
                                                               "sending shutdown event"}));

  logs_->Clear();
  // With an error in the reply both functions log and return; neither passes the failure to its
  // caller.
  service_->reply = {std::nullopt, Error::New("timeout")};
  SendStartupEvent(*service_, 5, "a", "1");
  SendShutdownEvent(*service_, 5, "bye");
  EXPECT_EQ(logs_->Messages("INFO"),
            (std::vector<std::string>{"could not send agent startup event to API",
                                      "sending shutdown event",
                                      "could not send shutdown event: timeout"}));
}

TEST_F(CheckinTest, ExitedIsMappedByTheStoredStatus) {
  const struct {
    std::vector<std::string> before;
    const char* want;
  } cases[] = {
      {{}, "ExitedOK"},
      {{"Started"}, "ExitedOK"},
      {{"OK"}, "ExitedOK"},
      {{"Started", "Exited"}, "ExitedOK"},  // stored ExitedOK
      {{"Warn"}, "ExitedWarn"},
      {{"Warn", "Exited"}, "ExitedWarn"},  // stored ExitedWarn
      {{"Error"}, "Exited"},
      {{"Timeout"}, "Exited"},
      {{"Error", "Exited"}, "Exited"},  // stored Exited
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name for every case, so that no record from an earlier case affects the mapping.
    const std::string task = "task" + std::to_string(i++);
    for (const auto& word : c.before) Update(task, word, "msg");
    // The word returned and the word stored are checked separately, because callbacks receive the
    // first and check-ins send the second.
    EXPECT_EQ(Update(task, "Exited", ""), c.want) << ::testing::PrintToString(c.before);
    EXPECT_EQ(internal::StoredStatus(task), c.want);
  }
}

TEST_F(CheckinTest, ConcurrentReportsAndCheckIns) {
  checkin::Setup("agent", "1", "", service_);
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([t] {
      auto state = StartWithTimeout("task" + std::to_string(t), {});
      // Declared after `state`, so it is destroyed first and reports the exit once the loop is
      // done.
      ExitGuard exit_state(state);
      for (int i = 0; i < 200; ++i) {
        // The last pass has i = 199, and 199 % 3 = 1, so each task finishes with Ok and its exit
        // becomes "ExitedOK".
        if (i % 3 == 0) {
          state->Warn("w");
        } else {
          state->Ok();
        }
      }
    });
  }
  // These run while the threads report, so their contents vary and aren't checked; the point is
  // that copying the registry and updating it overlap.
  for (int i = 0; i < 20; ++i) Send(1);
  for (auto& t : tasks) t.join();
  // After the joins no task can report any more, so this check-in must hold the four final
  // records.
  Send(1);
  for (const auto& task : *service_->checkins.back().status.Tasks) {
    EXPECT_EQ(task.Status, "ExitedOK") << task.Name;  // the last report of each was OK
  }
  EXPECT_EQ(service_->checkins.back().status.Tasks->size(), 4u);
}

}  // namespace
}  // namespace om::checkin
