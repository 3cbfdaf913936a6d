/*
 * Exercises Queue, Select and Signal, with a second thread wherever one side has to wait for the
 * other. Each threaded test expects the same result whichever thread runs first, so none depends
 * on the writer or waiter having parked already. Select results are checked twice, by the returned
 * case index and by what the handler recorded.
 */
#include "core/chan/queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

#include "core/chan/select.h"

namespace om::chan {
namespace {

TEST(QueueTest, FifoAndDrainAfterClose) {
  Queue<int> q(3);
  EXPECT_TRUE(q.Send(1));
  EXPECT_TRUE(q.Send(2));
  q.Close();
  EXPECT_FALSE(q.Send(3));  // closed: dropped
  EXPECT_EQ(q.Recv(), 1);
  EXPECT_EQ(q.Recv(), 2);
  EXPECT_EQ(q.Recv(), std::nullopt);
}

TEST(QueueTest, WriterWaitsWhileFullAndWakesOnClose) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  EXPECT_FALSE(q.TrySend(2));
  // The slot stays taken until after the join, so Send fails whether it was already waiting at
  // Close or started later.
  std::thread writer([&] { EXPECT_FALSE(q.Send(2)); });
  q.Close();
  writer.join();
  EXPECT_EQ(q.Recv(), 1);
}

TEST(QueueTest, BlockedWriterProceedsWhenReaderTakes) {
  Queue<int> q(1);
  ASSERT_TRUE(q.Send(1));
  std::thread writer([&] { EXPECT_TRUE(q.Send(2)); });
  EXPECT_EQ(q.Recv(), 1);
  // Waits, if need be, for the writer to fill the slot freed by the first Recv.
  EXPECT_EQ(q.Recv(), 2);
  writer.join();
}

TEST(SelectTest, TakesReadyCaseAndSeesClose) {
  Queue<int> a(1), b(1);
  ASSERT_TRUE(b.Send(7));
  int got = 0;
  // Queue a is open and empty, so only b, added second, can run: index 1.
  int which = Select()
                  .Recv(a, [&](std::optional<int>) { got = -1; })
                  .Recv(b, [&](std::optional<int> v) { got = *v; })
                  .Wait();
  EXPECT_EQ(which, 1);
  EXPECT_EQ(got, 7);

  a.Close();
  bool ended = false;
  // The previous Select drained b, so only the closed a is ready.
  which = Select()
              .Recv(a, [&](std::optional<int> v) { ended = !v; })
              .Recv(b, [&](std::optional<int>) {})
              .Wait();
  EXPECT_EQ(which, 0);
  EXPECT_TRUE(ended);
}

TEST(SelectTest, DeadlineAndWakeFromAnotherThread) {
  Queue<int> q(1);
  EXPECT_EQ(Select()
                .Recv(q, [](std::optional<int>) {})
                .Until(Clock::now() + std::chrono::milliseconds(20))
                .Wait(),
            -1);

  std::thread writer([&] {
    // The delay lets Select normally park first, so that Send has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.Send(5);
  });
  int got = 0;
  EXPECT_EQ(Select().Recv(q, [&](std::optional<int> v) { got = *v; }).Wait(), 0);
  EXPECT_EQ(got, 5);
  writer.join();
}

TEST(SignalTest, FiresOnceForEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.WaitUntil(Clock::now() + std::chrono::milliseconds(5)));
  std::thread t([&] { s.Wait(); });
  s.Fire();
  s.Fire();
  t.join();
  EXPECT_TRUE(s.Fired());
  // The deadline has already come, but the fired state is tested before the time.
  EXPECT_TRUE(s.WaitUntil(Clock::now()));
}

// Only firing and waiting reach a signal: the queue calls underneath do not compile on it.
template <class S>
concept QueueCallsReachable = requires(S s) {
  s.Send(Unit{});
  s.TrySend(Unit{});
  s.Close();
};
// Shows that the concept can hold, so the negative check below means something.
static_assert(QueueCallsReachable<Queue<Unit>>);
static_assert(!QueueCallsReachable<Signal>);

TEST(SignalTest, SelectSeesAFiredSignalAsAnEndedCase) {
  Signal s;
  Queue<int> q(1);
  auto select = [&] {
    int seen = 0;
    Select sel;
    // Distinct marks tell the outcomes apart: 0 no handler ran, -2 the queue ended, -1 the signal
    // fired.
    sel.Recv(q, [&](std::optional<int> v) { seen = v ? *v : -2; });
    sel.Recv(s, [&](std::optional<Unit> u) { seen = u ? 1 : -1; });
    sel.Until(Clock::now() + std::chrono::milliseconds(5));
    const int which = sel.Wait();
    return std::pair{which, seen};
  };
  EXPECT_EQ(select(), (std::pair{-1, 0}));  // neither ready: the deadline passes
  s.Fire();
  EXPECT_EQ(select(), (std::pair{1, -1}));  // the signal's case ran and saw the end
  EXPECT_TRUE(s.Fired());
}

}  // namespace
}  // namespace om::chan
