#include "core/polytick/ticker.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace om::polytick {
namespace {

using std::chrono::seconds;

TimePoint At(int64_t s) { return TimePoint(seconds(s)); }

// Fans out ticks at 1, 2, 3, ... and gives the tick numbers on which `q` had a tick to take,
// taking it each time.
std::vector<int> TicksSeen(ManualTicker& t, TickQueue& q, int from, int to) {
  std::vector<int> seen;
  for (int i = from; i <= to; ++i) {
    t.Tick(At(i));
    TimePoint got;
    if (q.TryRecv(got) == chan::RecvStatus::kValue) {
      EXPECT_EQ(got, At(i));
      seen.push_back(i);
    }
  }
  return seen;
}

TEST(TickerTest, SlowSubscriberFindsNewestTickAndEveryMissIsCounted) {
  auto t = NewManual();
  auto slow = t->Subscribe("slow");
  auto fast = t->Subscribe("fast");
  TickQueue& slow_q = slow->C();
  TickQueue& fast_q = fast->C();
  TimePoint got;
  for (int i = 1; i <= 10; ++i) {
    t->Tick(At(i));
    EXPECT_EQ(fast_q.TryRecv(got), chan::RecvStatus::kValue);
  }
  EXPECT_EQ(slow_q.Len(), 1u);
  EXPECT_EQ(slow_q.Recv(), At(10));
  EXPECT_EQ(t->Dropped(), 9);
  EXPECT_EQ(t->DroppedDetails(),
            (std::map<std::string, int64_t>{{"fast", 0}, {"slow", 9}, {"ticker", 9}}));
}

TEST(TickerTest, NothingIsDeliveredBeforeTheQueueIsAskedFor) {
  auto t = NewManual();
  auto s = t->Subscribe("late");
  s->SetPeriod(3, 0);
  for (int i = 1; i <= 5; ++i) t->Tick(At(i));  // the countdown does not move yet
  EXPECT_EQ(t->Dropped(), 0);
  TickQueue& q = s->C();
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(TicksSeen(*t, q, 1, 9), (std::vector<int>{3, 6, 9}));
}

TEST(TickerTest, SetPeriodPausesAndShiftsPhase) {
  struct Case {
    const char* name;
    int period, phase;
    std::vector<int> seen;  // over base ticks 1..20 after the call
  };
  const Case cases[] = {
      {"paused", 0, 0, {}},
      {"negative period pauses", -4, 0, {}},
      {"period 4 phase 0", 4, 0, {4, 8, 12, 16, 20}},
      {"phase inside the period", 6, 2, {4, 10, 16}},
      {"phase outside the period", 5, 7, {1, 6, 11, 16}},
      {"negative phase", 5, -1, {1, 6, 11, 16}},
      {"variable sender", 8, 3, {5, 13}},  // p + 300, p + 295 in small
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = NewManual();
    auto s = t->Subscribe("x");
    TickQueue& q = s->C();
    s->SetPeriod(c.period, c.phase);
    EXPECT_EQ(TicksSeen(*t, q, 1, 20), c.seen);
  }
}

TEST(TickerTest, PauseHoldsUntilAPositivePeriodAndChangeDiscardsUnreadTick) {
  auto t = NewManual();
  auto s = t->Subscribe("vars");
  TickQueue& q = s->C();
  s->SetPeriod(0, 0);
  EXPECT_TRUE(TicksSeen(*t, q, 1, 100).empty());
  s->SetPeriod(10, 5);
  EXPECT_EQ(TicksSeen(*t, q, 1, 25), (std::vector<int>{5, 15, 25}));

  // An unread tick is thrown away by a change of period, without counting a drop, and the
  // countdown moves on by one.
  t->Tick(At(26));
  t->Tick(At(27));
  t->Tick(At(28));
  t->Tick(At(29));
  t->Tick(At(30));
  t->Tick(At(31));
  t->Tick(At(32));
  t->Tick(At(33));
  t->Tick(At(34));
  t->Tick(At(35));  // delivered, not taken
  ASSERT_EQ(q.Len(), 1u);
  s->SetPeriod(3, 0);  // skip 2, then one less for the discarded tick
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(TicksSeen(*t, q, 36, 40), (std::vector<int>{37, 40}));
  // The same period again is no change: the countdown restarts but the unread tick stays.
  t->Tick(At(41));
  t->Tick(At(42));
  t->Tick(At(43));
  s->SetPeriod(3, 0);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(t->Dropped(), 0);
}

TEST(TickerTest, ResubscribingReplacesTheOldSubscriberAndCarriesItsDrops) {
  auto t = NewManual();
  auto old_sub = t->Subscribe("a");
  old_sub->C();
  for (int i = 1; i <= 4; ++i) t->Tick(At(i));  // 3 dropped

  auto fresh = t->Subscribe("a");
  EXPECT_EQ(old_sub->C().Recv(), At(4));  // the old queue ends after what it held
  EXPECT_EQ(old_sub->C().Recv(), std::nullopt);
  EXPECT_EQ(t->DroppedDetails()["a"], 3);

  old_sub->Unsubscribe();  // leaves the new entry alone
  EXPECT_TRUE(t->IsSubscribed("a"));
  EXPECT_EQ(TicksSeen(*t, fresh->C(), 5, 6), (std::vector<int>{5, 6}));

  // Over a subscriber whose queue had already ended only the count is carried; that holder's
  // Unsubscribe must not remove the new entry either.
  auto dry = t->DrySubscribe("b");
  auto after_dry = t->Subscribe("b");
  dry->Unsubscribe();
  EXPECT_TRUE(t->IsSubscribed("b"));
  after_dry->Unsubscribe();
  after_dry->Unsubscribe();  // idempotent
  EXPECT_FALSE(t->IsSubscribed("b"));
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{a(chClosed:false)}, stopChClosed:false, "
            "finishChClosed:false, dropped:3}");
}

TEST(TickerTest, StringListsSubscriptionsInByteOrder) {
  auto t = NewManual();
  auto b = t->Subscribe("b");
  auto a = t->Subscribe("a");
  auto upper = t->DrySubscribe("Z");
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{Z(chClosed:true),a(chClosed:false),b(chClosed:false)}, "
            "stopChClosed:false, finishChClosed:false, dropped:0}");
  upper->Unsubscribe();
  t->Stop();
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{a(chClosed:true),b(chClosed:true)}, "
            "stopChClosed:true, finishChClosed:false, dropped:0}");
}

TEST(TickerTest, DroppedDetailsWritesTickerTotalLast) {
  auto t = NewManual();
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
  auto named_ticker = t->Subscribe("ticker");
  auto other = t->Subscribe("other");
  named_ticker->C();
  other->C();
  for (int i = 1; i <= 3; ++i) t->Tick(At(i));
  EXPECT_EQ(t->DroppedDetails(), (std::map<std::string, int64_t>{{"other", 2}, {"ticker", 4}}));
}

TEST(TickerTest, StopEndsQueuesAndFinishWaitsForEverySubscriptionIncludingDry) {
  {
    auto t = NewManual();
    t->Stop();
    EXPECT_TRUE(t->Stopped());
    EXPECT_TRUE(t->StopCh().Fired());
    EXPECT_TRUE(t->FinishCh().Fired());
    auto late = t->Subscribe("late");  // after Stop: already ended
    EXPECT_EQ(late->C().Recv(), std::nullopt);
  }
  auto t = NewManual();
  auto s = t->Subscribe("s");
  auto dry = t->DrySubscribe("dry");
  EXPECT_EQ(dry->C().Recv(), std::nullopt);  // registered, never ticked
  s->C();
  t->Tick(At(1));
  t->Stop();
  t->Stop();                        // idempotent
  EXPECT_EQ(s->C().Recv(), At(1));  // drained, then the end
  EXPECT_EQ(s->C().Recv(), std::nullopt);
  EXPECT_FALSE(t->FinishCh().Fired());
  s->Unsubscribe();
  EXPECT_FALSE(t->FinishCh().Fired());
  dry->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST(TickerTest, NukeClosesOnlyThatSubscriber) {
  auto t = NewManual();
  auto a = t->Subscribe("a");
  auto b = t->Subscribe("b");
  a->C();
  b->C();
  a->Nuke();
  t->Tick(At(1));
  EXPECT_EQ(a->C().Recv(), std::nullopt);
  EXPECT_EQ(b->C().Recv(), At(1));
  EXPECT_TRUE(t->IsSubscribed("a"));
  EXPECT_FALSE(a->NukedByDroppedRate());
}

TEST(TickerTest, DroppedRateRuleClosesAPoorReaderOnceTheWindowIsFull) {
  auto t = NewManual();
  auto poor = t->Subscribe("poor");
  auto good = t->Subscribe("good");
  TickQueue& pq = poor->C();
  TickQueue& gq = good->C();
  poor->NukeOnDroppedRate(60);
  good->NukeOnDroppedRate(60);
  TimePoint got;
  // Each round: one tick taken in time (success), one missed (failure): 50% success.
  auto round = [&](int i) {
    t->Tick(At(2 * i));
    ASSERT_EQ(gq.TryRecv(got), chan::RecvStatus::kValue);
    t->Tick(At(2 * i + 1));
    ASSERT_EQ(gq.TryRecv(got), chan::RecvStatus::kValue);
    pq.TryRecv(got);
  };
  for (int i = 0; i < 15; ++i) round(i);  // 30 outcomes: window not full yet
  EXPECT_FALSE(poor->NukedByDroppedRate());
  round(15);  // outcomes 31 and 32: full window at 50% < 60%
  EXPECT_TRUE(poor->NukedByDroppedRate());
  EXPECT_EQ(pq.Recv(), std::nullopt);
  EXPECT_FALSE(good->NukedByDroppedRate());
  t->Tick(At(100));
  EXPECT_EQ(gq.Recv(), At(100));

  // A run of misses records one failure only: a reader that misses long runs but takes a tick
  // in between stays above the limit.
  auto bursty = t->Subscribe("bursty");
  TickQueue& bq = bursty->C();
  bursty->NukeOnDroppedRate(50);
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 5; ++k) t->Tick(At(200 + i * 5 + k));
    bq.TryRecv(got);
  }
  EXPECT_FALSE(bursty->NukedByDroppedRate());
}

TEST(TickerTest, AlignmentWaitReachesTheOffsetWithinThePeriod) {
  using std::chrono::milliseconds;
  struct Case {
    int64_t now_ms;
    int64_t period_ms, offset_ms;
    int64_t want_ms;
  };
  const Case cases[] = {
      {1'700'000'000'250, 1000, 1000, 750},  // one second and one second: the next whole second
      {1'700'000'000'000, 1000, 1000, 1000},
      {1'700'000'000'999, 1000, 1000, 1},
      {10'300, 1000, 300, 0},  // already on the offset
      {10'100, 1000, 300, 200},
      {10'900, 1000, 300, 400},
      {10'100, 1000, 2500, 2400},  // an offset beyond the period
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now_ms);
    EXPECT_EQ(internal::AlignmentWait(c.now_ms * 1'000'000, milliseconds(c.period_ms),
                                      milliseconds(c.offset_ms)),
              milliseconds(c.want_ms));
  }
}

TEST(TickerTest, ClockTaskTicksUntilStopAndFinishFollowsUnsubscribe) {
  auto t = New(std::chrono::milliseconds(1), std::chrono::milliseconds(-1));
  auto s = t->Subscribe("worker");
  std::thread worker([&] {
    TickQueue& q = s->C();
    int seen = 0;
    while (q.Recv()) {
      if (++seen == 3) t->Stop();
    }
    s->Unsubscribe();
  });
  EXPECT_TRUE(t->FinishCh().WaitUntil(chan::Clock::now() + seconds(30)));
  worker.join();
  EXPECT_TRUE(t->Stopped());
}

TEST(TickerTest, AlignedClockDeliversAtOnceAndStopsOnCancellation) {
  chan::Signal cancel;
  auto t = New(std::chrono::milliseconds(20), std::chrono::milliseconds(0));
  EXPECT_EQ(t->WithContext(cancel), t);
  auto s = t->Subscribe("first");
  TickQueue& q = s->C();
  TimePoint got;
  ASSERT_EQ(q.RecvUntil(got, chan::Clock::now() + seconds(30)), chan::RecvStatus::kValue);
  cancel.Fire();
  EXPECT_TRUE(t->StopCh().WaitUntil(chan::Clock::now() + seconds(30)));
  while (q.Recv()) {
  }
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Fired());
}

}  // namespace
}  // namespace om::polytick
