#include "agents/sys/missed_ticks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace om::sys {
namespace {

// A ticker whose drop counts and stop state the test sets.
class FakeTicker : public polytick::Ticker {
 public:
  void Set(int64_t total, std::map<std::string, int64_t> details) {
    std::lock_guard<std::mutex> lock(mu_);
    dropped_ = total;
    details_ = std::move(details);
  }
  void Stop() override {
    stopped_ = true;
    stop_.Fire();
  }
  bool Stopped() const override { return stopped_; }
  int64_t Dropped() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }
  std::map<std::string, int64_t> DroppedDetails() const override {
    std::lock_guard<std::mutex> lock(mu_);
    details_calls++;
    auto d = details_;
    d["ticker"] = dropped_;
    return d;
  }
  std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string&) override { return {}; }
  chan::Signal& FinishCh() override { return signal_; }
  bool IsSubscribed(const std::string&) const override { return false; }
  chan::Signal& StopCh() override { return stop_; }
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string&) override { return {}; }
  std::string String() const override { return "fake"; }
  std::shared_ptr<Ticker> WithContext(chan::Signal&) override { return {}; }

  mutable int details_calls = 0;

 private:
  mutable std::mutex mu_;
  int64_t dropped_ = 0;
  std::map<std::string, int64_t> details_;
  std::atomic<bool> stopped_{false};
  chan::Signal signal_;
  chan::Signal stop_;
};

using Points = std::map<std::string, std::pair<double, char>>;

// Drives the reporter tick by tick: each Step sends one tick and gives the sample it produced, or
// nullopt when the reporter ended instead.
class Reporter {
 public:
  explicit Reporter(std::vector<std::shared_ptr<polytick::Ticker>> tickers) {
    MissedTicksOptions opts;
    opts.ticks = &ticks_;
    task_ = std::thread([this, tickers, opts] {
      GetMissedMultiticks(samples_, 9, "om-docdb-control", tickers, opts);
      samples_.Close();
    });
  }
  ~Reporter() {
    ticks_.Close();
    task_.join();
  }
  std::optional<telemetry::Sample> Step(int64_t second) {
    ticks_.Send(polytick::TimePoint(std::chrono::seconds(second) + std::chrono::milliseconds(3)));
    return samples_.Recv();
  }
  static Points PointsOf(const telemetry::Sample& s) {
    Points out;
    for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, static_cast<char>(sp.Type)};
    return out;
  }

 private:
  SampleQueue samples_{1};
  polytick::TickQueue ticks_{1};
  std::thread task_;
};

const std::string kTotal = "agents.om_docdb_control.dropped_ticks";

TEST(GetMissedMultiticksTest, TotalEverySecondDetailsOnlyWhenTheTotalChanged) {
  auto ticker = std::make_shared<FakeTicker>();
  Reporter r({ticker});

  auto s = r.Step(1000);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 9u);
  EXPECT_EQ(s->Timestamp, 1000u);
  EXPECT_EQ(Reporter::PointsOf(*s), (Points{{kTotal, {0, 'c'}}}));

  ticker->Set(2, {{"SendLoop", 2}, {"GetApiTraffic", 0}});
  s = r.Step(1001);
  ASSERT_TRUE(s);
  EXPECT_EQ(
      Reporter::PointsOf(*s),
      (Points{{kTotal, {2, 'c'}}, {"agents.om_docdb_control.sendloop.dropped_ticks", {2, 'g'}}}));

  s = r.Step(1002);  // unchanged: the total only
  ASSERT_TRUE(s);
  EXPECT_EQ(Reporter::PointsOf(*s), (Points{{kTotal, {2, 'c'}}}));

  // The "ticker" key and names that scrub to nothing never become points.
  ticker->Set(7, {{"SendLoop", 3}, {"--", 4}, {"sys.GetMissedMultiticks", 1}});
  s = r.Step(1003);
  ASSERT_TRUE(s);
  EXPECT_EQ(Reporter::PointsOf(*s),
            (Points{{kTotal, {7, 'c'}},
                    {"agents.om_docdb_control.sendloop.dropped_ticks", {3, 'g'}},
                    {"agents.om_docdb_control.sys_getmissedmultiticks.dropped_ticks", {1, 'g'}}}));
}

TEST(GetMissedMultiticksTest, EndsWithoutASampleWhenTheLastTickerIsSeenStopped) {
  auto a = std::make_shared<FakeTicker>();
  auto b = std::make_shared<FakeTicker>();
  a->Set(1, {{"x", 1}});
  b->Set(2, {{"y", 2}});
  Reporter r({a, b});

  auto s = r.Step(50);
  ASSERT_TRUE(s);
  EXPECT_EQ(Reporter::PointsOf(*s),
            (Points{{kTotal, {3, 'c'}},
                    {"agents.om_docdb_control.x.dropped_ticks", {1, 'g'}},
                    {"agents.om_docdb_control.y.dropped_ticks", {2, 'g'}}}));

  // A stopped ticker still counts toward the total, but its details are no longer read.
  a->Stop();
  a->Set(5, {{"x", 5}});
  s = r.Step(51);
  ASSERT_TRUE(s);
  EXPECT_EQ(Reporter::PointsOf(*s),
            (Points{{kTotal, {7, 'c'}}, {"agents.om_docdb_control.x.dropped_ticks", {5, 'g'}}}));
  const int calls_after_stop = a->details_calls;
  a->Set(6, {{"x", 6}});
  s = r.Step(52);
  ASSERT_TRUE(s);
  EXPECT_EQ(Reporter::PointsOf(*s), (Points{{kTotal, {8, 'c'}}}));
  EXPECT_EQ(a->details_calls, calls_after_stop);

  b->Stop();
  EXPECT_EQ(r.Step(53), std::nullopt);  // ended, nothing sent for that tick
}

TEST(GetMissedMultiticksTest, OwnTimerRunsUntilTheTickerStops) {
  auto ticker = std::make_shared<FakeTicker>();
  SampleQueue samples(1);
  MissedTicksOptions opts;
  opts.period = std::chrono::milliseconds(2);
  opts.now = [] { return polytick::TimePoint(std::chrono::seconds(4242)); };
  std::thread task([&] {
    GetMissedMultiticks(samples, 1, "a", {ticker}, opts);
    samples.Close();
  });
  auto s = samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 4242u);
  ticker->Stop();
  // Whatever was already built before the stop is taken; then the queue ends.
  int after = 0;
  while (samples.Recv()) ++after;
  EXPECT_LE(after, 1);
  task.join();

  // An empty list has nothing to wait for.
  GetMissedMultiticks(samples, 1, "a", {}, opts);
}

// The own timer's period is far longer than the test: the reporter ends on the stop of the last
// running ticker itself, without a sample for that moment, and not on a partial stop.
TEST(GetMissedMultiticksTest, OwnTimerEndsOnTheLastStopWithoutWaitingForItsTick) {
  auto a = std::make_shared<FakeTicker>();
  auto b = std::make_shared<FakeTicker>();
  SampleQueue samples(1);
  MissedTicksOptions opts;
  opts.period = std::chrono::seconds(30);
  chan::Signal done;
  std::thread task([&] {
    GetMissedMultiticks(samples, 1, "a", {a, b}, opts);
    done.Fire();
  });
  a->Stop();
  EXPECT_FALSE(done.WaitUntil(chan::Clock::now() + std::chrono::milliseconds(100)));  // b runs
  b->Stop();
  EXPECT_TRUE(done.WaitUntil(chan::Clock::now() + std::chrono::seconds(10)));
  task.join();
  EXPECT_EQ(samples.Len(), 0u);

  // Tickers stopped before it starts: it ends at once.
  GetMissedMultiticks(samples, 1, "a", {a, b}, opts);
  EXPECT_EQ(samples.Len(), 0u);
}

}  // namespace
}  // namespace om::sys
