/*
 * Runs the reporter against made-up statistics and ticks and compares the samples it queues. The
 * first test fills and closes the tick queue beforehand, so the reporter runs to its end on the
 * test thread; the second runs it on a thread of its own with queues of size one. Both expect one
 * Ok per sample.
 */
#include "agents/sys/api_traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace om::sys {
namespace {

// Counts Ok calls and ignores other reports; the count is atomic because the second test runs the
// reporter on another thread.
class CountingState : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() const override { return ""; }
  std::string Name() const override { return kApiTrafficName; }
  void Ok() override { oks++; }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
  std::atomic<int> oks{0};
};

using Points = std::map<std::string, std::pair<double, char>>;

// Reduces a sample to name, value and type, so that one map comparison also catches points that
// should be absent.
Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name, sp.Name);
    out[name] = {sp.Value, static_cast<char>(sp.Type)};
  }
  return out;
}

api::Stats MakeStats(uint64_t requests, uint64_t bytes,
                     std::map<std::string, uint64_t> by_key = {}) {
  api::Stats st;
  st.requests = requests;
  st.bytes = bytes;
  st.bytes_by_key = std::move(by_key);
  return st;
}

TEST(GetApiTrafficTest, TotalsEverySecondAndIncreasesWhenTheyGrow) {
  const std::string p = "agents.om_docdb_control.api.";
  struct Step {
    api::Stats stats;
    Points want;
  };
  const std::vector<Step> steps = {
      // No traffic: the two running totals at 0, no increases.
      {MakeStats(0, 0), {{p + "total.req_count", {0, 'd'}}, {p + "total.bytes_sent", {0, 'd'}}}},
      {MakeStats(10, 500, {{"/api//hosts/", 300}, {"Agents", 200}}),
       {{p + "total.req_count", {10, 'd'}},
        {p + "total.bytes_sent", {500, 'd'}},
        {"agents.all.api.total.req_count", {10, 'c'}},
        {"agents.all.api.total.bytes_sent", {500, 'c'}},
        {p + "api_hosts_.bytes_sent", {300, 'd'}},
        {p + "agents.bytes_sent", {200, 'd'}}}},
      // 10 -> 15 requests, bytes unchanged.
      {MakeStats(15, 500),
       {{p + "total.req_count", {15, 'd'}},
        {p + "total.bytes_sent", {500, 'd'}},
        {"agents.all.api.total.req_count", {5, 'c'}}}},
      // A smaller total is no increase and does not move the last reported one...
      {MakeStats(12, 400),
       {{p + "total.req_count", {12, 'd'}}, {p + "total.bytes_sent", {400, 'd'}}}},
      // ...so the next increase is counted from 15 requests and 500 bytes.
      {MakeStats(16, 501),
       {{p + "total.req_count", {16, 'd'}},
        {p + "total.bytes_sent", {501, 'd'}},
        {"agents.all.api.total.req_count", {1, 'c'}},
        {"agents.all.api.total.bytes_sent", {1, 'c'}}}},
  };

  SampleQueue samples(10);
  polytick::TickQueue ticks(10);
  CountingState state;
  std::size_t call = 0;
  // The extra 700 ms show that the stamp is cut to whole seconds, not rounded: 1700000000.7 must
  // give 1700000000.
  const auto t0 =
      polytick::TimePoint(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(700);
  // The five ticks fit the queue of ten, so all can be sent before the reporter starts; closing
  // lets its loop end after the last.
  for (std::size_t i = 0; i < steps.size(); ++i) ticks.Send(t0 + std::chrono::seconds(i));
  ticks.Close();
  // The reporter asks for statistics once a tick, so step i belongs to tick i.
  GetApiTraffic(samples, 77, "om-docdb-control", ticks, state, [&] { return steps[call++].stats; });

  ASSERT_EQ(samples.Len(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    auto s = samples.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Host, 77u);
    EXPECT_EQ(s->Timestamp, 1700000000u + i);
    EXPECT_EQ(PointsOf(*s), steps[i].want);
  }
  EXPECT_EQ(state.oks.load(), static_cast<int>(steps.size()));
}

TEST(GetApiTrafficTest, WaitsWhileTheSampleQueueIsFullAndEndsWithTheTickQueue) {
  SampleQueue samples(1);
  polytick::TickQueue ticks(1);
  CountingState state;
  std::thread task(
      [&] { GetApiTraffic(samples, 1, "a", ticks, state, [] { return api::Stats{}; }); });
  // These sends can finish before any sample is received: the first sample fills its queue, the
  // reporter waits with the second, and the third tick stays queued.
  for (int i = 0; i < 3; ++i) ticks.Send(polytick::TimePoint(std::chrono::seconds(100 + i)));
  ticks.Close();
  // Every tick gives a sample, none is dropped on a full queue.
  for (int i = 0; i < 3; ++i) {
    auto s = samples.Recv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, 100u + i);
  }
  // Joined before the count is read, since the last Ok comes after the last sample is sent and
  // could still be missing.
  task.join();
  EXPECT_EQ(samples.Len(), 0u);
  EXPECT_EQ(state.oks.load(), 3);
}

}  // namespace
}  // namespace om::sys
