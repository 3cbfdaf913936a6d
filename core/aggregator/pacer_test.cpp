#include "core/aggregator/pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace om::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using telemetry::Sample;

Pacer::WallTime At(int64_t sec, nanoseconds within) {
  return Pacer::WallTime(
      std::chrono::duration_cast<Pacer::WallTime::duration>(seconds(sec) + within));
}

// A sample tagged by its host, with `points` points.
Sample S(uint64_t tag, telemetry::Ts ts, int points) {
  Sample s{tag, ts, {}};
  for (int i = 0; i < points; ++i) s.Put("p" + std::to_string(i), i, 'g');
  return s;
}

struct PacerTest : ::testing::Test {
  std::vector<uint64_t> sent;  // tags in sending order
  Pacer pacer{[this](Sample& s) { sent.push_back(s.Host); }};

  std::vector<uint64_t> TakeSent() { return std::exchange(sent, {}); }
};

// A tick that TickIdleAt passes over would have sent nothing; the last millisecond of the
// first tick is not passed over, for the clock's drift, and no later tick is.
TEST_F(PacerTest, TicksPassedOverAreTicksThatSendNothing) {
  for (int64_t us = 0; us <= 40000; us += 250) {
    SCOPED_TRACE(us);
    Pacer p([this](Sample& s) { sent.push_back(s.Host); });
    p.OnSample(S(1, 100, 3), At(100, nanoseconds(0)));
    const Pacer::WallTime tick = At(100, std::chrono::microseconds(us));
    const bool idle = Pacer::TickIdleAt(tick);
    p.OnTick(tick);
    if (idle) {
      EXPECT_EQ(p.Pending(), 1u);
    }
    EXPECT_EQ(idle, us < 28000);
  }
  EXPECT_TRUE(Pacer::TickIdleAt(At(7, milliseconds(1000 + 5))));  // a later second's start
  EXPECT_FALSE(Pacer::TickIdleAt(At(7, milliseconds(726))));
}

TEST_F(PacerTest, SampleOfAnEarlierSecondGoesOutAtOnce) {
  pacer.OnSample(S(1, 99, 3), At(100, milliseconds(100)));
  EXPECT_EQ(TakeSent(), std::vector<uint64_t>{1});
  EXPECT_EQ(pacer.Pending(), 0u);
  EXPECT_EQ(pacer.QueuedPoints(), 0);
  // The comparison is on unsigned 32-bit seconds: a stamp ahead of the clock counts as current.
  pacer.OnSample(S(2, 101, 3), At(100, milliseconds(100)));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pacer.Pending(), 1u);
}

TEST_F(PacerTest, StepsWithinTheWindow) {
  // avg 100: step = (300 + 25) / 50 = 6 points per flush at most.
  for (uint64_t tag = 1; tag <= 6; ++tag) pacer.OnSample(S(tag, 100, 2), At(100, milliseconds(5)));
  EXPECT_EQ(pacer.Pending(), 6u);
  EXPECT_EQ(pacer.QueuedPoints(), 12);
  EXPECT_TRUE(sent.empty());

  // Not past the first tick of the second: nothing.
  pacer.OnTick(At(100, milliseconds(29)));
  EXPECT_TRUE(sent.empty());

  // f = 0.01: allowance 1 point; one sample (2 points) goes.
  pacer.OnTick(At(100, milliseconds(29) + nanoseconds(7'250'000)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{1}));
  EXPECT_EQ(pacer.SentInWindow(), 2);

  // f = 0.05: allowance 5 - 2 = 3 beats the step of 6, target 5: two samples (4, 6 points).
  pacer.OnTick(At(100, milliseconds(29) + nanoseconds(36'250'000)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(pacer.SentInWindow(), 6);

  // f = 0.5: allowance 50 - 6 = 44, the step of 6 wins, target 12: the rest (8, 10, 12).
  pacer.OnTick(At(100, milliseconds(29) + nanoseconds(362'500'000)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_EQ(pacer.SentInWindow(), 12);

  // Nothing pending: a tick past the window changes nothing, the window count stays.
  pacer.OnTick(At(100, milliseconds(900)));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(pacer.SentInWindow(), 12);

  // Next second: the count carried over makes the allowance negative, yet each flush sends one.
  for (uint64_t tag = 7; tag <= 9; ++tag) pacer.OnSample(S(tag, 101, 2), At(101, milliseconds(1)));
  pacer.OnTick(At(101, milliseconds(40)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{7}));
  pacer.OnTick(At(101, milliseconds(69)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{8}));
  EXPECT_EQ(pacer.SentInWindow(), 16);
}

TEST_F(PacerTest, WindowEdges) {
  pacer.OnSample(S(1, 100, 1), At(100, milliseconds(1)));
  pacer.OnSample(S(2, 100, 1), At(100, milliseconds(1)));
  pacer.OnSample(S(3, 100, 1), At(100, milliseconds(1)));
  pacer.OnSample(S(4, 100, 1), At(100, milliseconds(1)));
  // Exactly 725 ms is still a paced flush, not the send-all: f = 696/725, allowance 96, step 6.
  pacer.OnTick(At(100, milliseconds(725)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(pacer.SentInWindow(), 4);  // paced, so counted

  for (uint64_t tag = 5; tag <= 14; ++tag) pacer.OnSample(S(tag, 101, 1), At(101, milliseconds(1)));
  // Just past 725 ms: everything, and the window count starts again.
  pacer.OnTick(At(101, nanoseconds(725'000'001)));
  EXPECT_EQ(TakeSent().size(), 10u);
  EXPECT_EQ(pacer.SentInWindow(), 0);
  EXPECT_EQ(pacer.Pending(), 0u);
}

TEST_F(PacerTest, LateSampleFlushesPendingFirstAndUpdatesTheEstimate) {
  pacer.OnSample(S(1, 100, 250), At(100, milliseconds(100)));
  pacer.OnSample(S(2, 100, 0), At(100, milliseconds(200)));
  EXPECT_EQ(pacer.QueuedPoints(), 250);
  EXPECT_TRUE(sent.empty());

  // Exactly 725 ms is already late.
  pacer.OnSample(S(3, 100, 1), At(100, milliseconds(725)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(pacer.Avg(), (250 + 14 * 100.0) / 15);  // 110
  EXPECT_EQ(pacer.QueuedPoints(), 0);
  EXPECT_EQ(pacer.SentInWindow(), 0);

  // A late sample with nothing queued leaves the estimate alone.
  pacer.OnSample(S(4, 100, 1), At(100, milliseconds(800)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{4}));
  EXPECT_DOUBLE_EQ(pacer.Avg(), 110);

  // With avg 110 the step is (330 + 25) / 50 = 7: at f = 0.5 (allowance 55) seven 1-point samples.
  for (uint64_t tag = 10; tag < 20; ++tag) pacer.OnSample(S(tag, 101, 1), At(101, milliseconds(3)));
  pacer.OnTick(At(101, milliseconds(29) + nanoseconds(362'500'000)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(pacer.Pending(), 3u);

  // The estimate moves toward each second's queued count: (10 + 14 * 110) / 15.
  pacer.OnSample(S(20, 101, 1), At(101, milliseconds(750)));
  EXPECT_EQ(TakeSent(), (std::vector<uint64_t>{17, 18, 19, 20}));
  EXPECT_DOUBLE_EQ(pacer.Avg(), (10 + 14 * 110.0) / 15);
}

TEST(PacerClockTest, SecondsAndNanosWithinTheSecond) {
  EXPECT_EQ(NanosWithinSecond(At(1700000000, nanoseconds(999'999'999))), 999'999'999);
  EXPECT_EQ(UnixSeconds(At(1700000000, nanoseconds(999'999'999))), 1700000000u);
  EXPECT_EQ(NanosWithinSecond(At(5, nanoseconds(0))), 0);
  // Cut to 32 bits.
  EXPECT_EQ(UnixSeconds(At((int64_t{1} << 32) + 7, nanoseconds(0))), 7u);
}

}  // namespace
}  // namespace om::aggregator
