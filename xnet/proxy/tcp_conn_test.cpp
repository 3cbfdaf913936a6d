// Plain TCP connections on loopback, the same cases on every platform: what a read, a write and a
// close give once the connection is closed, ends of the stream, deadlines and refused dials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "xnet/proxy/tcp.h"
#include "xnet/testing/peers.h"

namespace om::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using xnet::testing::ScriptedPeer;

// More than the loopback buffers of either side hold, so that a write of it waits for a reader.
const std::string& Flood() {
  static const std::string bytes(64 << 20, 'x');
  return bytes;
}

// A peer that reads nothing until `go` is fired (or, should a case fail first, for ten seconds at
// the most), then reads to the end.
ScriptedPeer HoldingPeer(std::shared_future<void> go) {
  return ScriptedPeer([go](int fd) {
    go.wait_for(10s);
    ScriptedPeer::ReadToEnd(fd);
  });
}

ConnPtr MustDial(const ScriptedPeer& peer) {
  auto [c, err] = DialTcp(Context{}, "tcp", peer.Addr(), 10s, Duration::zero());
  EXPECT_FALSE(err) << err.message();
  return std::move(c);
}

// After Close, every call is the caller's mistake and gives ErrClosed: the socket is never used
// again, whatever the system would say of it.
TEST(TcpConnTest, CallsAfterCloseGiveErrClosed) {
  ScriptedPeer peer([](int fd) { ScriptedPeer::ReadToEnd(fd); });
  ConnPtr c = MustDial(peer);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RemoteAddr(), peer.Addr());
  EXPECT_FALSE(c->Write("x", 1).err);
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(c->Close().Is(ErrClosed()));  // closed twice
  const auto w = c->Write("y", 1);
  EXPECT_TRUE(w.err.Is(ErrClosed())) << w.err.message();
  EXPECT_EQ(w.value, 0u);
  char b;
  const auto r = c->Read(&b, 1);
  EXPECT_TRUE(r.err.Is(ErrClosed())) << r.err.message();
}

// A write waiting for the peer to read ends when another thread closes the connection, and ends
// with ErrClosed, not with what the system says of a socket shut down under it.
TEST(TcpConnTest, CloseEndsAWaitingWriteWithErrClosed) {
  std::promise<void> go;
  ScriptedPeer peer = HoldingPeer(go.get_future().share());
  ConnPtr c = MustDial(peer);
  ASSERT_TRUE(c);
  Result<std::size_t> w;
  std::thread writer([&] { w = c->Write(Flood().data(), Flood().size()); });
  std::this_thread::sleep_for(200ms);  // most likely waiting by now; either way the end is the same
  EXPECT_FALSE(c->Close());
  writer.join();
  go.set_value();
  EXPECT_TRUE(w.err.Is(ErrClosed())) << w.err.message();
  EXPECT_LT(w.value, Flood().size());
}

// The peer's end of the stream is ErrEOF after its bytes; a deadline that has passed ends a read
// or a write that would wait with ErrDeadlineExceeded itself.
TEST(TcpConnTest, EndOfStreamAndDeadlines) {
  {
    ScriptedPeer peer([](int fd) { ScriptedPeer::WriteAll(fd, "hi"); });
    ConnPtr c = MustDial(peer);
    ASSERT_TRUE(c);
    char buf[2];
    EXPECT_FALSE(ReadFull(*c, buf, 2));
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_TRUE(c->Read(buf, 1).err.Is(ErrEOF()));
  }
  std::promise<void> go;
  ScriptedPeer peer = HoldingPeer(go.get_future().share());
  ConnPtr c = MustDial(peer);
  ASSERT_TRUE(c);
  char b;
  EXPECT_FALSE(c->SetReadDeadline(Clock::now()));
  EXPECT_TRUE(c->Read(&b, 1).err.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(c->SetWriteDeadline(Clock::now()));
  const auto w = c->Write(Flood().data(), Flood().size());
  EXPECT_TRUE(w.err.Is(ErrDeadlineExceeded())) << w.err.message();
  EXPECT_LT(w.value, Flood().size());
  EXPECT_FALSE(c->Close());
  go.set_value();
}

TEST(TcpConnTest, RefusedDialNamesTheAddress) {
  const std::string addr = "127.0.0.1:" + std::to_string(xnet::testing::FreePort());
  auto [c, err] = DialTcp(Context{}, "tcp", addr, 10s, Duration::zero());
  EXPECT_FALSE(c);
  EXPECT_THAT(err.message(), StartsWith("dial tcp " + addr + ": connect: "));
}

}  // namespace
}  // namespace om::proxy
