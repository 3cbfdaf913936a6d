/*
 * Runs the chooser against local UDP listeners and checks three things: the log lines that tell
 * which address was dropped or taken, the datagrams that arrive, and the health state's exit
 * count. ChooserRun starts the task on construction, and Finish gives the token the sender left on
 * exit. The case with no usable address ends the process, so it runs as a death test.
 */
#include "agents/common/aggregator/chooser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/aggregator/testing/packet.h"
#include "core/aggregator/testing/sender_run.h"
#include "core/aggregator/testing/udp_listener.h"
#include "log/testing/log_capture.h"

namespace om::aggchooser {
namespace {

using aggregator::testing::UdpListener;
using log::testing::LogCapture;
using std::chrono::milliseconds;

// Counts Exit calls and ignores the other reports; the counter is atomic because the chooser's
// task raises it while the test's thread reads it.
class FakeState : public checkin::State {
 public:
  explicit FakeState(std::string name) : name_(std::move(name)) {}
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override { exits++; }
  std::string Get() const override { return ""; }
  std::string Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

  std::atomic<int> exits{0};

 private:
  std::string name_;
};

// Runs the chooser on its own task with a recorded health state.
class ChooserRun : public aggregator::testing::SenderRun {
 public:
  ChooserRun(std::vector<std::string> addrs, bool binary, Options opts = {}) {
    // Runs on the chooser's task and writes into this object, so a test reads state_name only
    // after Finish. It replaces any start_state the caller passed in.
    opts.start_state = [this](const std::string& name) {
      state_name = name;
      return state;
    };
    opts.sender.start_delay = std::chrono::nanoseconds(0);
    Start([addrs, binary, opts](aggregator::SampleQueue& samples, aggregator::ExitSignal* exit) {
      SendToAggregator(addrs, binary, "om-docdb-control", samples, exit, opts);
    });
  }
  ~ChooserRun() { Stop(); }  // the chooser's task uses `state` until it ends

  std::shared_ptr<FakeState> state = std::make_shared<FakeState>("");
  std::string state_name;
};

// The first entry is a path, refused as an unsupported socket type, so it is dropped without using
// up the retry budget and the UDP address follows at once.
TEST(ChooserTest, DefaultListSkipsTheSocketPathAndUsesUdp) {
  // Captures the probe when the port is free; the address is used either way.
  UdpListener listener(false, 8034);

  // Set up before the run so that it is destroyed after it: the task has stopped by the time the
  // capture goes away.
  LogCapture::Scope log;
  ChooserRun run({"/var/run/ombrix/om-aggregator/ipc.gob", "127.0.0.1:8034"}, false);
  ASSERT_TRUE(log->WaitFor("Using aggregator URI"));
  ASSERT_EQ(run.Finish(), 1);

  auto msgs = log->Messages("INFO");
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0],
            "Ignoring aggregator URI /var/run/ombrix/om-aggregator/ipc.gob: socket type not "
            "supported by OS");
  EXPECT_EQ(msgs[1], "Using aggregator URI 127.0.0.1:8034");
  EXPECT_EQ(msgs[2],
            "SendToAggregator(127.0.0.1:8034) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
            "cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(run.state_name, "aggregator.SendToAggregator");
  EXPECT_EQ(run.state->exits.load(), 1);

  if (listener.ok()) {
    auto probe = listener.Recv(std::chrono::seconds(5));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(*probe, "");  // the zero-byte probe
  }
}

TEST(ChooserTest, RunsThePlainOrTheBinarySender) {
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    // A new listener for each round, so no datagram of the plain run can be taken for one of the
    // binary run.
    UdpListener listener;
    ASSERT_TRUE(listener.ok());
    ChooserRun run({listener.Address()}, binary);
    telemetry::Sample s{5, 1000, {}};
    s.Put("a.b", 2, 'c');
    run.samples.Send(s);
    ASSERT_EQ(run.Finish(), 1);

    // The probe is an empty datagram sent ahead of the sender's data, so it has to be read first.
    EXPECT_EQ(listener.Recv(), "");  // the probe
    auto data = listener.Recv();
    ASSERT_TRUE(data);
    if (binary) {
      auto p = aggregator::testing::DecodePacket(*data);
      EXPECT_TRUE(p.valid);
      EXPECT_EQ(p.count, 2);
      EXPECT_EQ(p.host, 5u);
    } else {
      // Host 5 leads each line, and the sender adds its own count of the one metric sent; the
      // dashes of the task's name become underscores in that metric's name.
      EXPECT_EQ(*data, "5 a.b 2 c\n5 agents.om_docdb_control.metrics_sent.count 1 c\n");
    }
  }
}

TEST(ChooserTest, FailingAddressIsRetriedUntilTheBudgetIsSpent) {
  UdpListener listener;
  ASSERT_TRUE(listener.ok());
  LogCapture::Scope log;
  Options opts;
  // With 10 ms between tries, the first address is probed several times before 60 ms have passed,
  // yet it yields one log line, since a failure is logged only when the address is given up.
  opts.budget = milliseconds(60);
  opts.retry_wait = milliseconds(10);
  ChooserRun run({"127.0.0.1", "[::1", listener.Address()}, false, opts);
  ASSERT_TRUE(log->WaitFor("Using aggregator URI"));
  ASSERT_EQ(run.Finish(), 1);

  auto msgs = log->Messages("INFO");
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(msgs[0],
            "Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address");
  // The budget is shared: the second bad address gets a single attempt.
  EXPECT_EQ(msgs[1], "Ignoring aggregator URI [::1: address [::1: missing ']' in address");
  EXPECT_EQ(msgs[2], "Using aggregator URI " + listener.Address());
  EXPECT_EQ(run.state->exits.load(), 1);
}

TEST(ChooserDeathTest, NoUsableAddressEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Options opts;
  opts.budget = milliseconds(50);
  opts.retry_wait = milliseconds(10);
  // Never closed or read: both calls below end their child process before a sender would start.
  aggregator::SampleQueue samples(1);
  EXPECT_EXIT(SendToAggregator({}, false, "x", samples, nullptr, opts),
              ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
  // The socket path is dropped at once, while the address without a port is retried until the 50
  // ms are spent; the pattern checks that order.
  EXPECT_EXIT(SendToAggregator({"/run/agg.sock", "127.0.0.1"}, true, "x", samples, nullptr, opts),
              ::testing::ExitedWithCode(1),
              "Ignoring aggregator URI /run/agg.sock: socket type not supported by OS\n.*"
              "Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address\n.*"
              "No valid aggregator URIs");
}

}  // namespace
}  // namespace om::aggchooser
