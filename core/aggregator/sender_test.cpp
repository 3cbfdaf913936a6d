/*
 * Checks the senders from the sample queue to the bytes that leave, over a real UDP listener or
 * over fake clients that record writes. In most tests samples are queued and the queue is closed,
 * so the sender drains it and returns, and then its packets, counter lines and exit token are
 * compared. Pacing tests inject a wall clock that stands still, so which second a sample belongs
 * to does not depend on when the test runs. Tests that call a sender directly on a fake client
 * skip the opening and closing of the client; those through the entry points cover them.
 */
#include "core/aggregator/sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/aggregator/pacer.h"
#include "core/aggregator/testing/open_handles.h"
#include "core/aggregator/testing/packet.h"
#include "core/aggregator/testing/sender_run.h"
#include "core/aggregator/testing/udp_listener.h"
#include "log/testing/log_capture.h"

namespace om::aggregator {
namespace {

using std::chrono::milliseconds;
using telemetry::Sample;
using testing::SenderRun;

// PacketsCloseAt508Bytes cuts its lines at offset 3, just after "42 ", so a host with another
// number of digits would break it.
constexpr uint64_t kHost = 42;

// Point i is named stem plus i, has the value i + 0.5 and alternates its type: point 0 is 0.5 with
// 'd', point 1 is 1.5 with 'g'. The names within a sample differ, so a test can find a lost point
// by counting names. With 0 points the sample stays empty, and the senders write nothing for it.
Sample MakeSample(uint64_t host, telemetry::Ts ts, int points, const std::string& stem = "m") {
  Sample s{host, ts, {}};
  for (int i = 0; i < points; ++i) {
    s.Put("agents.test." + stem + std::to_string(i), i + 0.5, i % 2 ? 'g' : 'd');
  }
  return s;
}

// Splits at line feeds and drops them. A final line without a feed is kept, and a final feed adds
// no empty line, so "a\nb" and "a\nb\n" both give two lines. Packets of the plain sender come in
// both forms.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// Log lines carry a prefix before the message, so tests compare only the tail. The size check
// comes first because the unsigned subtraction would wrap for a string shorter than the tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PlainSenderTest, LinesOverUdpWithTheSelfMetric) {
  testing::UdpListener listener;
  ASSERT_TRUE(listener.ok());
  log::testing::LogCapture::Scope log;
  log::Logger logger;
  const std::string addr = listener.Address();
  // Taken after the listener has opened its socket, so the listener counts on both sides and only
  // a descriptor left open by the sender could make a difference.
  const int fds_before = testing::OpenFdCount();
  SenderRun run([&](SampleQueue& q, ExitSignal* e) {
    SendToAggregator(q, e, addr, "om-docdb-control", &logger);
  });

  Sample s{kHost, 1700000000, {}};
  s.Put("a.b", 3, 'c');
  s.Put("a.c", 0.25, 'g');
  // 1e21 checks that a large value is written out in full digits and not with an exponent.
  s.Put("a.d", 1e21, 'd');
  run.samples.Send(s);
  run.samples.Send(Sample{kHost, 1700000000, {}});  // no points: no output at all
  ASSERT_EQ(run.Finish(), 1);
  EXPECT_EQ(run.fds_at_token, fds_before);  // the client's socket was closed before the token

  auto packets = listener.Drain();
  ASSERT_EQ(packets.size(), 1u);
  // The last line is the self-metric: its value 3 counts the sample's own points without itself,
  // while cntMetrics below counts all 4 lines. The dashes of the agent name have become
  // underscores.
  EXPECT_EQ(packets[0],
            "42 a.b 3 c\n"
            "42 a.c 0.25 g\n"
            "42 a.d 1000000000000000000000 d\n"
            "42 agents.om_docdb_control.metrics_sent.count 3 c\n");

  auto lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(EndsWith(
      lines.back(), "SendToAggregator(" + addr +
                        ") (exiting): cntMetrics=4  cntBytes=" + std::to_string(packets[0].size()) +
                        "  cntWrites=1  cntWriteErrors=0 (last error: <nil>)\n"))
      << lines.back();
}

TEST(PlainSenderTest, PacketsCloseAt508Bytes) {
  testing::UdpListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string addr = listener.Address();
  SenderRun run(
      [&](SampleQueue& q, ExitSignal* e) { SendToAggregator(q, e, addr, "agent", nullptr); });
  Sample s = MakeSample(kHost, 1700000000, 60, "a_rather_long_metric_name_component_");
  run.samples.Send(s);
  ASSERT_EQ(run.Finish(), 1);

  auto packets = listener.Drain();
  ASSERT_GE(packets.size(), 3u);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const std::string& p = packets[i];
    if (i + 1 < packets.size()) {
      // A packet is sent as soon as it reaches 508 bytes, without a line feed after its last line.
      EXPECT_GE(p.size(), kPlainFlushSize);
      EXPECT_NE(p.back(), '\n');
      auto own = SplitLines(p);
      // Without its last line the packet is below the limit, so it was closed by the first line
      // that reached it. For example, eight lines of 58 bytes with their feeds take 472 bytes, and
      // a ninth closes the packet at 530.
      EXPECT_LT(p.size() - own.back().size(), kPlainFlushSize);
    } else {
      EXPECT_EQ(p.back(), '\n');  // the remainder ends with one
    }
    for (auto& l : SplitLines(p)) lines.push_back(l);
  }
  // 60 points and the self-metric.
  ASSERT_EQ(lines.size(), 61u);
  std::set<std::string> names;
  // The search starts behind the host and stops at the space after the name, so the key is host
  // and name without value and type. 61 different keys mean that no line was lost or written twice
  // across the packet borders.
  for (auto& l : lines) names.insert(l.substr(0, l.find(' ', 3)));
  EXPECT_EQ(names.size(), 61u);
  EXPECT_TRUE(names.count("42 agents.agent.metrics_sent.count"));
}

// A client that records its writes and can be told to fail or to write short.
class FakeClient : public Client {
 public:
  explicit FakeClient(bool packet) : packet_(packet) {}
  std::string Addr() const override { return "fake"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override { resets++; }
  Result<std::size_t> Write(std::string_view bytes) override {
    // Recorded before a failure is looked up, so failed and short writes appear in the list too.
    writes.emplace_back(bytes);
    if (!fail.empty()) {
      auto f = fail.front();
      fail.erase(fail.begin());
      if (f.err) return {0, f.err};
      // Without an error the count alone reports the failure: the senders treat a count below the
      // packet's length as a short write.
      return {f.short_count, {}};
    }
    return {bytes.size(), {}};
  }

  struct Failure {
    Error err;
    std::size_t short_count = 0;
  };
  std::vector<Failure> fail;  // consumed by the first writes
  std::vector<std::string> writes;
  int resets = 0;

 private:
  bool packet_;
};

// Each sample has one point and gains the self-metric, so it makes one packet of 2 observations.
// Two packets give cntMetrics=4 and cntWrites=2. Failed writes still count in full in metrics and
// bytes, because the counters are raised before the outcome of the write is known.
TEST(SenderAccountingTest, FailedAndShortWritesAreCountedAndBinarySendersReset) {
  struct Case {
    const char* sender;
    bool reset_expected;
  } cases[] = {{"plain", false}, {"stream", true}, {"packet", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    log::testing::LogCapture::Scope log;
    log::Logger logger;
    // The plain sender throws over a client that is not packet-oriented, so only the stream case
    // uses such a client.
    FakeClient client(/*packet=*/std::string(c.sender) != "stream");
    // The first write returns an error, the second succeeds but reports 3 bytes sent. Both add to
    // the write errors, and the log shows the second because the last error replaces the earlier
    // one.
    client.fail = {{Error::New("boom"), 0}, {Error(), 3}};
    SampleQueue samples(10);
    samples.Send(MakeSample(kHost, 1, 1));  // an earlier second: the packet sender sends at once
    samples.Send(MakeSample(kHost, 1, 1));
    // Closed before the sender is called: the sender runs on this thread and returns only once the
    // queue is closed and drained.
    samples.Close();
    SenderOptions opts;
    opts.start_delay = std::chrono::nanoseconds(0);
    std::string name = c.sender;
    if (name == "plain") sendToAggregatorPlain(samples, &logger, client, "x", opts);
    if (name == "stream") sendGobsToAggregatorStream(samples, &logger, client, "x", opts);
    if (name == "packet") sendGobsToAggregatorPacket(samples, &logger, client, "x", opts);

    ASSERT_EQ(client.writes.size(), 2u);
    const std::size_t len = client.writes[1].size();
    EXPECT_EQ(client.resets, c.reset_expected ? 2 : 0);
    std::string short_text =
        name == "plain"
            ? fmt::Sprintf("error sending packet (%d bytes) to aggregator: sent 3 bytes", len)
            : fmt::Sprintf("error sending gob (2 obs %d bytes) to aggregator: sent 3 bytes", len);
    const char* fn = name == "plain"    ? "SendToAggregator"
                     : name == "stream" ? "sendGobsToAggregatorStream"
                                        : "sendGobsToAggregatorPacket";
    auto lines = log->Lines();
    // The default report period is 600 seconds, so only the exiting line appears.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(EndsWith(lines[0], fmt::Sprintf("%s(fake) (exiting): cntMetrics=4  cntBytes=%d  "
                                                "cntWrites=2  cntWriteErrors=2 (last error: %s)\n",
                                                fn, client.writes[0].size() + len, short_text)))
        << lines[0];
  }
}

// The counters are replaced by fresh ones after each periodic line. The first line therefore shows
// the failed write, the second is all zeros without the old error, and the exiting line covers
// only the time since the last report.
TEST(SenderAccountingTest, PeriodicLineShowsTheLastPeriodOnly) {
  log::testing::LogCapture::Scope log;
  log::Logger logger;
  FakeClient client(/*packet=*/false);
  client.fail = {{Error::New("boom"), 0}};
  SampleQueue samples(10);
  // Queued before the sender starts, so that its write falls into the first report period.
  samples.Send(MakeSample(kHost, 1, 1));
  SenderOptions opts;
  opts.report_period = milliseconds(20);
  std::thread t([&] { sendGobsToAggregatorStream(samples, &logger, client, "x", opts); });

  auto first = log->Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(EndsWith(*first, "sendGobsToAggregatorStream(fake): cntMetrics=2  cntBytes=" +
                                   std::to_string(client.writes.at(0).size()) +
                                   "  cntWrites=1  cntWriteErrors=1 (last error: boom)\n"))
      << *first;
  auto second = log->Next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(EndsWith(*second,
                       "sendGobsToAggregatorStream(fake): cntMetrics=0  cntBytes=0  cntWrites=0  "
                       "cntWriteErrors=0 (last error: <nil>)\n"))
      << *second;
  samples.Close();
  t.join();
  auto lines = log->Lines();
  EXPECT_TRUE(EndsWith(lines.back(),
                       "sendGobsToAggregatorStream(fake) (exiting): cntMetrics=0  cntBytes=0  "
                       "cntWrites=0  cntWriteErrors=0 (last error: <nil>)\n"))
      << lines.back();
}

TEST(BinarySenderTest, StreamPacketsUpTo7735Bytes) {
  FakeClient client(/*packet=*/false);
  SampleQueue samples(10);
  samples.Send(MakeSample(7, 99, 400, "name_of_thirty_bytes_or_so_"));
  samples.Send(MakeSample(8, 100, 0));  // no points: nothing written
  samples.Close();
  sendGobsToAggregatorStream(samples, nullptr, client, "agent");

  ASSERT_GE(client.writes.size(), 2u);
  std::size_t obs = 0;
  for (std::size_t i = 0; i < client.writes.size(); ++i) {
    const std::string& w = client.writes[i];
    auto d = testing::DecodePacket(w);
    ASSERT_TRUE(d.valid);
    EXPECT_LE(w.size(), kStreamPacketSize);
    // Every packet but the last is filled until the next record (at most 10 + 45 bytes) no longer
    // fits.
    if (i + 1 < client.writes.size()) {
      // A packet that is not the last has at least 7681 bytes: with 55 or more bytes left, another
      // record would still have fitted.
      EXPECT_GT(w.size(), kStreamPacketSize - 55);
    }
    // Host and time stamp are checked on every packet, because one sample is split over several
    // and each must name its origin itself.
    EXPECT_EQ(d.host, 7u);
    EXPECT_EQ(d.ts, 99u);
    obs += d.count;
  }
  // 400 points and one self-metric; the empty sample gets none and adds nothing.
  EXPECT_EQ(obs, 401u);
}

// Decodes every datagram and indexes the records by sample (host) and name.
struct Received {
  // A second record with the same host and name overwrites the first, so sizes count different
  // names and do not reveal duplicates. Tests give each sample its own host to keep them apart.
  std::map<uint64_t, std::map<std::string, testing::DecodedRecord>> by_host;
  std::size_t packets = 0;
  bool all_valid = true;
  std::size_t largest = 0;
};
Received DecodeAll(const std::vector<std::string>& datagrams) {
  Received r;
  for (auto& d : datagrams) {
    auto p = testing::DecodePacket(d);
    r.all_valid = r.all_valid && p.valid;
    r.largest = std::max(r.largest, d.size());
    r.packets++;
    for (auto& rec : p.records) r.by_host[p.host][rec.name] = rec;
  }
  return r;
}

TEST(BinarySenderTest, PacketsOverUdpCarryEveryPointOfEachSample) {
  testing::UdpListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string addr = listener.Address();
  SenderOptions opts;
  opts.start_delay = std::chrono::nanoseconds(0);
  SenderRun run([&](SampleQueue& q, ExitSignal* e) {
    SendGobsToAggregator(q, e, addr, "om-docdb-control", nullptr, opts);
  });
  // Stamped with earlier seconds: sent at once.
  run.samples.Send(MakeSample(1, 1000, 3));
  run.samples.Send(MakeSample(2, 1000, 50, "twenty_byte_name_"));
  ASSERT_EQ(run.Finish(), 1);

  Received r = DecodeAll(listener.Drain());
  EXPECT_TRUE(r.all_valid);
  EXPECT_LE(r.largest, kPacketSize);
  ASSERT_EQ(r.by_host[1].size(), 4u);
  auto self = r.by_host[1].at("agents.om_docdb_control.metrics_sent.count");
  // Counted before the self-metric is added: 3 points give the value 3, though 4 records arrive.
  EXPECT_EQ(self.value, 3);
  EXPECT_EQ(self.type, 'c');
  EXPECT_EQ(r.by_host[1].at("agents.test.m1").value, 1.5);
  EXPECT_EQ(r.by_host[1].at("agents.test.m1").type, 'g');
  EXPECT_EQ(r.by_host[2].size(), 51u);
  EXPECT_EQ(r.by_host[2].at("agents.om_docdb_control.metrics_sent.count").value, 50);
  EXPECT_GE(r.packets, 4u);  // 50 points of ~37-byte names do not fit into one 508-byte packet
}

TEST(BinarySenderTest, WithoutAnAgentNameNoSelfMetric) {
  FakeClient client(/*packet=*/true);
  SampleQueue samples(10);
  samples.Send(MakeSample(1, 5, 3));
  samples.Close();
  SenderOptions opts;
  opts.start_delay = std::chrono::nanoseconds(0);
  // An empty agent name suppresses the self-metric, so exactly the 3 points are sent.
  sendGobsToAggregatorPacket(samples, nullptr, client, "", opts);
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(testing::DecodePacket(client.writes[0]).count, 3);
}

// A packet client that hands every packet to the test through a queue, so a test can wait for it
// while the sender runs on its own task.
class QueueClient : public Client {
 public:
  std::string Addr() const override { return "queue"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::string_view bytes) override {
    (void)packets.TrySend(std::string(bytes));  // a test that overfills it has failed already
    return {bytes.size(), {}};
  }
  // The sender's thread fills it and the test's thread takes from it.
  chan::Queue<std::string> packets{100};
};

// Every pacing tick reads the wall clock. Idle, the packet sender reads it not at all: it sleeps
// until a sample comes. A sample of the running second then restarts the ticks and leaves on one.
TEST(BinarySenderTest, IdlePacketSenderTicksOnlyWhileSamplesWait) {
  QueueClient client;
  // Atomic because the sender's thread raises it while the test reads it.
  std::atomic<int> clock_reads{0};
  const auto now = Pacer::WallTime(std::chrono::seconds(5000) + milliseconds(100));
  SenderOptions opts;
  opts.start_delay = std::chrono::nanoseconds(0);
  opts.wall_now = [&] {
    clock_reads++;
    return now;
  };
  SampleQueue samples(10);
  std::thread sender([&] { sendGobsToAggregatorPacket(samples, nullptr, client, "a", opts); });
  std::this_thread::sleep_for(milliseconds(300));  // ten pacing periods
  // With no sample pending the loop neither runs a tick nor asks whether one would be idle, and
  // both would read this clock.
  EXPECT_EQ(clock_reads.load(), 0);

  samples.Send(MakeSample(1, 5000, 2));  // 100 ms into its own second: held back for a tick
  std::string packet;
  // The wait ends as soon as the packet arrives; the 10 seconds only bound a failing run.
  ASSERT_EQ(client.packets.RecvUntil(packet, chan::Clock::now() + std::chrono::seconds(10)),
            chan::RecvStatus::kValue);
  EXPECT_EQ(testing::DecodePacket(packet).count, 3);
  EXPECT_GE(clock_reads.load(), 2);  // the sample's arrival and the tick that sent it
  samples.Close();
  sender.join();
  // Closing flushes whatever is pending, so an empty queue shows that the sample already sent was
  // not sent again.
  EXPECT_EQ(client.packets.Len(), 0u);
}

TEST(BinarySenderTest, ClosingWritesEveryQueuedAndPendingSampleBeforeTheExitToken) {
  testing::UdpListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string addr = listener.Address();
  // The wall clock stands still 100 ms into second 5000, so samples of that second are held back
  // for pacing while the sample queue still fills.
  const auto now = Pacer::WallTime(std::chrono::seconds(5000) + milliseconds(100));
  SenderOptions opts;
  opts.start_delay = std::chrono::nanoseconds(0);
  opts.wall_now = [now] { return now; };
  SenderRun run(
      [&](SampleQueue& q, ExitSignal* e) { SendGobsToAggregator(q, e, addr, "a", nullptr, opts); });
  constexpr int kSamples = 120;
  // Each sample has its own host, so a lost one is missing from the map. Those still held by the
  // pacer when the queue closes leave through its final flush.
  for (int i = 1; i <= kSamples; ++i) run.samples.Send(MakeSample(i, 5000, 2));
  ASSERT_EQ(run.Finish(), 1);

  Received r = DecodeAll(listener.Drain());
  EXPECT_TRUE(r.all_valid);
  ASSERT_EQ(r.by_host.size(), static_cast<std::size_t>(kSamples));
  // 2 points and the self-metric.
  for (auto& [host, recs] : r.by_host) EXPECT_EQ(recs.size(), 3u) << host;
}

TEST(SenderStartTest, PlainSenderOverAStreamClientIsRefused) {
  FakeClient client(/*packet=*/false);
  SampleQueue samples(1);
  // The check comes before the loop, so the call throws at once although the queue is still open.
  EXPECT_THROW(sendToAggregatorPlain(samples, nullptr, client, "x"), std::logic_error);
}

// The address has no port, so no client can be made. The guard that puts the token is declared
// before the client is opened and therefore still runs while the exception unwinds.
TEST(SenderStartTest, NoClientWithoutALoggerRaisesButStillPutsTheExitToken) {
  for (bool binary : {false, true}) {
    SampleQueue samples(1);
    // Room for one token lets the sender put it without a receiver waiting.
    ExitSignal exit(1);
    if (binary) {
      EXPECT_THROW(SendGobsToAggregator(samples, &exit, "127.0.0.1", "x", nullptr),
                   std::runtime_error);
    } else {
      EXPECT_THROW(SendToAggregator(samples, &exit, "127.0.0.1", "x", nullptr), std::runtime_error);
    }
    int token = 0;
    EXPECT_EQ(exit.TryRecv(token), chan::RecvStatus::kValue);
    EXPECT_EQ(token, 1);
  }
}

TEST(SenderStartDeathTest, NoClientWithALoggerEndsTheProcess) {
  // This style starts the child by running the test program anew instead of continuing from a
  // fork, which matters in a program whose tests use threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  log::Logger logger;
  SampleQueue samples(1);
  // With a logger the fatal line ends the process with code 1 before the exception is thrown.
  EXPECT_EXIT(SendToAggregator(samples, nullptr, "127.0.0.1", "x", &logger),
              ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] unable to create client for 127.0.0.1 : address "
              "127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace om::aggregator
