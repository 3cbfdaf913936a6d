/*
 * Checks dialing against scripted peers that never answer: when a connection comes back wrapped,
 * how the counters and the captured log lines follow it from dial to close, and how a time-out or
 * a refused dial reaches the caller. The two counters belong to the process, not to one test, so a
 * test that checks them reads them first and compares with that reading.
 */
#include "xnet/dial.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/testing/log_capture.h"
#include "xnet/proxy/tcp.h"
#include "xnet/testing/peers.h"

namespace om::xnet {
namespace {

using namespace std::chrono_literals;
using log::testing::LogCapture;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using testing::ScriptedPeer;

// A peer that accepts and stays silent until the client closes.
ScriptedPeer SilentPeer() {
  return ScriptedPeer([](int fd) { ScriptedPeer::ReadToEnd(fd); });
}

TEST(DialTest, WrapsOnlyWithAReadWriteLimit) {
  auto peer = SilentPeer();
  // The "dial;", "close;" and "failed:" lines are logged at debug level, so a higher capture level
  // would miss them.
  LogCapture::Scope logs(log::kDebug);
  {
    // 1 ns is just under the 2 ns from which Dial wraps, so the bare TCP connection comes back
    // before a counter moves or a "dial;" line is written.
    auto [plain, err] = Dial(nullptr, "tcp", peer.Addr(), 30s, 1ns);
    ASSERT_FALSE(err) << err.message();
    EXPECT_NE(dynamic_cast<proxy::TcpConn*>(plain.get()), nullptr);
  }
  EXPECT_TRUE(logs->Grep("dial;").empty());

  const uint32_t total = ConnsTotal(), open = ConnsOpen();
  auto [wrapped, err] = Dial(nullptr, "tcp", peer.Addr(), 30s, 5s);
  ASSERT_FALSE(err) << err.message();
  // TimeoutConn sits in an unnamed namespace and cannot be named here; not being a TcpConn is the
  // visible sign of the wrapper.
  EXPECT_EQ(dynamic_cast<proxy::TcpConn*>(wrapped.get()), nullptr);
  EXPECT_EQ(ConnsTotal(), total + 1);
  EXPECT_EQ(ConnsOpen(), open + 1);
  auto dial_lines = logs->Grep("dial;");
  ASSERT_EQ(dial_lines.size(), 1u);
  // The fraction is optional because StampNow drops trailing zeros: 50 hundredths give ".5", 5
  // give ".05" and 0 gives nothing.
  EXPECT_THAT(dial_lines[0],
              ContainsRegex("\\{conn:" + std::to_string(total + 1) +
                            " \\([0-9]{14}(\\.[0-9]{1,2})?\\) addr:" + peer.Addr() +
                            " tout:5s\\} dial; " + std::to_string(open + 1) + " open"));
  EXPECT_EQ(wrapped->RemoteAddr(), peer.Addr());
  // Deadlines set from outside are ignored: the wrapper keeps its own.
  EXPECT_FALSE(wrapped->SetDeadline(proxy::Clock::now()));
  EXPECT_FALSE(wrapped->Write("x", 1).err);

  // Closed twice, counted down once (what each close returns is not the point here).
  (void)wrapped->Close();
  (void)wrapped->Close();
  // Only the first Close finds closed_ at 0; the second, and later the destructor's, skip the
  // count and the log line.
  EXPECT_EQ(ConnsOpen(), open);
  EXPECT_EQ(logs->Grep("close;").size(), 1u);
  // Dropping it after Close counts nothing either.
  wrapped.reset();
  EXPECT_EQ(ConnsOpen(), open);

  // Dropped without Close: closed and counted down when destroyed.
  auto [dropped, err2] = Dial(nullptr, "tcp", peer.Addr(), 30s, 5s);
  ASSERT_FALSE(err2);
  EXPECT_EQ(ConnsOpen(), open + 1);
  dropped.reset();
  EXPECT_EQ(ConnsOpen(), open);
}

TEST(DialTest, ReadTimeoutClosesOnceAndCountsDownOnce) {
  auto peer = SilentPeer();
  LogCapture::Scope logs(log::kDebug);
  const uint32_t open = ConnsOpen();
  auto [conn, err] = Dial(nullptr, "tcp", peer.Addr(), 30s, 200ms);
  ASSERT_FALSE(err) << err.message();
  char buf[8];
  // The peer is silent, so the read ends by its time limit. HandleError then counts the connection
  // down and closes it, while the caller still gets the deadline error.
  auto r = conn->Read(buf, sizeof buf);
  EXPECT_TRUE(r.err.Is(proxy::ErrDeadlineExceeded())) << r.err.message();
  EXPECT_EQ(ConnsOpen(), open);
  auto closing = logs->Grep("timeout, closing;");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_THAT(closing[0],
              HasSubstr("tout:200ms} read timeout, closing; " + std::to_string(open) + " open"));
  // The connection is gone; later operations fail without counting again.
  EXPECT_TRUE(conn->Read(buf, sizeof buf).err);
  EXPECT_TRUE(conn->Write("x", 1).err);
  (void)conn->Close();  // already closed by the timeout: only the count matters
  EXPECT_EQ(ConnsOpen(), open);
  // Once closed_ is set, a further time-out would log "timeout" without "closing;".
  EXPECT_EQ(logs->Grep("timeout, closing;").size(), 1u);
  EXPECT_TRUE(logs->Grep("close;").empty());  // no second count-down, no "close;" line
}

TEST(DialTest, FailureIsLoggedAtDebugLevel) {
  const int port = testing::FreePort();
  LogCapture::Scope logs(log::kDebug);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto [conn, err] = Dial(nullptr, "tcp", addr, 30s, 0s);
  EXPECT_EQ(err.message(), "dial tcp " + addr + ": connect: connection refused");
  auto lines = logs->Grep("failed:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[DEBUG]"));
  EXPECT_THAT(lines[0], HasSubstr("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " +
                                  addr + ": connect: connection refused"));

  proxy::Context ctx;
  // A non-null context shows as "true" in the log line.
  EXPECT_TRUE(Dial(&ctx, "udp", addr, 30s, 0s).err);
  EXPECT_THAT(logs->Grep("failed:").back(), HasSubstr("Dial(true, udp, "));
}

TEST(DialTest, TimeoutCapableDialerReadsTheLimitAtEachDial) {
  auto peer = SilentPeer();
  Duration rw = 0s;
  TimeoutCapableDialer dialer(30s, &rw);
  auto [plain, err] = dialer.Dial("tcp", peer.Addr());
  ASSERT_FALSE(err);
  EXPECT_NE(dynamic_cast<proxy::TcpConn*>(plain.get()), nullptr);
  plain.reset();
  // The dialer holds a pointer to rw, not a copy, so this change takes effect at the next dial; rw
  // must outlive the dialer.
  rw = 5s;
  auto [wrapped, err2] = dialer.Dial("tcp", peer.Addr());
  ASSERT_FALSE(err2);
  EXPECT_EQ(dynamic_cast<proxy::TcpConn*>(wrapped.get()), nullptr);
}

}  // namespace
}  // namespace om::xnet
