/*
 * Exercises the transports through NewClient, and the parsing of UDP targets directly. The UDP
 * tests send to a listener on the same machine and read the datagrams back, while the dummy test
 * reads the shared sink. Tests of refused addresses compare the number of open descriptors before
 * and after, so a socket left behind by a failed attempt would show.
 */
#include "core/aggregator/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/aggregator/testing/open_handles.h"
#include "core/aggregator/testing/udp_listener.h"
#include "core/aggregator/udp_address.h"

namespace om::aggregator {
namespace {

using testing::OpenFdCount;

TEST(NewClientTest, NetworkChoice) {
  auto [udp, err] = NewClient("auto", "127.0.0.1:8034");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(udp->Addr(), "127.0.0.1:8034");
  EXPECT_TRUE(udp->IsPacketOriented());
  EXPECT_FALSE(udp->Close());

  // An address with a leading slash turns "auto" into "unix", so both names must end in the same
  // refusal.
  for (const char* net : {"auto", "unix"}) {
    auto r = NewClient(net, "/var/run/ombrix/om-aggregator/ipc.gob");
    EXPECT_EQ(r.value, nullptr) << net;
    EXPECT_TRUE(r.err.Is(ErrSocketNotSupported())) << net;
    EXPECT_EQ(r.err.message(), "socket type not supported by OS");
  }
  // A fresh error with the same text is not the shared value.
  EXPECT_FALSE(Error::New("socket type not supported by OS").Is(ErrSocketNotSupported()));

  EXPECT_TRUE(NewClient("udp4", "127.0.0.1:1").err.ok());
  EXPECT_TRUE(NewClient("udp4", "[::1]:1").err);  // no IPv4 address for an IPv6 host

  try {
    (void)NewClient("tcp", "127.0.0.1:1");  // throws before it returns
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported network type: tcp");
  }
}

// The error texts differ in what they quote: a missing port names the whole address, an invalid
// port only the port. An empty host, as in ":8034", is accepted by the parser.
TEST(UdpTargetTest, NetworkNamesFamiliesAndErrors) {
  struct Case {
    const char* network;
    const char* address;
    UdpFamily family;
    const char* host;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"udp", "127.0.0.1:8034", UdpFamily::kAny, "127.0.0.1", ""},
      {"udp4", "localhost:8034", UdpFamily::kV4, "localhost", ""},
      {"udp6", "[::1]:8034", UdpFamily::kV6, "::1", ""},
      {"udp", ":8034", UdpFamily::kAny, "", ""},
      {"udp7", "127.0.0.1:8034", UdpFamily::kAny, "", "dial udp7: unknown network"},
      {"udp", "127.0.0.1", UdpFamily::kAny, "", "address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:65536", UdpFamily::kAny, "", "address 65536: invalid port"},
  };
  for (const Case& c : cases) {
    auto [t, err] = ParseUdpTarget(c.network, c.address);
    EXPECT_EQ(err.message(), c.error) << c.network << " " << c.address;
    // For a refused row only the message counts; its family and host columns are fillers. Accepted
    // rows all use port 8034, which is why the port has no column.
    if (err) continue;
    EXPECT_EQ(t.family, c.family) << c.network;
    EXPECT_EQ(t.host, c.host) << c.address;
    EXPECT_EQ(t.port, "8034") << c.address;
  }
}

TEST(NewClientTest, BadAddressesGiveTheErrorAndLeaveNoSocket) {
  const int before = OpenFdCount();
  // These cover a missing port, an unknown service name, an unclosed bracket and too many colons.
  // No client is returned, so nothing but the failing call itself could close a socket it had
  // opened.
  for (const char* addr : {"127.0.0.1", "127.0.0.1:nosuchservice", "[::1", "a:b:c"}) {
    auto r = NewClient("udp", addr);
    EXPECT_TRUE(r.err) << addr;
    EXPECT_EQ(r.value, nullptr) << addr;
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(NewClientTest, PortNumbersBeyondSixteenBitsAreRefused) {
  // Not wrapped around to another port (99999 would be 34463).
  const int before = OpenFdCount();
  // Cut to 16 bits, 65536 would become port 0, and 4294967297, which is 2^32 + 1, would become
  // port 1. Leading zeros must not hide a number that is too large.
  for (const char* port : {"65536", "99999", "4294967297", "-1", "0000065536"}) {
    const std::string addr = std::string("127.0.0.1:") + port;
    auto r = NewClient("udp", addr);
    EXPECT_EQ(r.value, nullptr) << addr;
    EXPECT_EQ(r.err.message(), std::string("address ") + port + ": invalid port") << addr;
  }
  EXPECT_EQ(OpenFdCount(), before);
  // The limit is on the value, not on the digit count: 65535 is the largest port taken, and a plus
  // sign or leading zeros are allowed. Addr then gives the port in its plain form, 8034 for
  // 0008034.
  for (const char* addr :
       {"127.0.0.1:65535", "127.0.0.1:+8034", "127.0.0.1:0008034", "127.0.0.1:0"}) {
    auto r = NewClient("udp", addr);
    EXPECT_FALSE(r.err) << addr << ": " << r.err.message();
  }
  auto r = NewClient("udp", "127.0.0.1:0008034");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value->Addr(), "127.0.0.1:8034");
}

TEST(UDPClientTest, DatagramsReachTheListenerIncludingEmptyOnes) {
  testing::UdpListener listener;
  ASSERT_TRUE(listener.ok());
  auto [c, err] = NewClient("udp", listener.Address());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->Addr(), listener.Address());

  // An empty write has to send an empty datagram. Were it skipped, the first Recv below would give
  // "hello".
  auto w = c->Write("");
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.value, 0u);
  w = c->Write("hello");
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.value, 5u);
  c->Reset();  // does nothing: the next write still goes out
  EXPECT_FALSE(c->Write("x").err);

  EXPECT_EQ(listener.Recv(), "");
  EXPECT_EQ(listener.Recv(), "hello");
  EXPECT_EQ(listener.Recv(), "x");

  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(c->Write("late").err);
  // Close is not idempotent: the first call succeeds and the second reports an error.
  EXPECT_TRUE(c->Close());
}

// Once closed, the client never touches a socket again: a write or a second close names the
// closed connection, in the same words on every platform.
TEST(UDPClientTest, CallsAfterCloseNameTheClosedConnection) {
  testing::UdpListener listener;
  ASSERT_TRUE(listener.ok());
  auto [c, err] = NewClient("udp", listener.Address());
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(c->Close());
  // Both messages share this tail and differ only in the leading verb, "write" or "close".
  const std::string closed = " udp " + listener.Address() + ": use of closed network connection";
  const auto w = c->Write("late");
  EXPECT_EQ(w.err.message(), "write" + closed);
  EXPECT_EQ(w.value, 0u);
  EXPECT_EQ(c->Close().message(), "close" + closed);
  // The error alone would not prove that nothing was sent, so the listener is checked as well.
  EXPECT_TRUE(listener.Drain().empty());
}

TEST(UDPClientTest, IPv6DestinationInBrackets) {
  testing::UdpListener listener(/*ipv6=*/true);
  // A machine without IPv6 loopback skips the test instead of failing it.
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback";
  std::string addr = "[::1]:" + std::to_string(listener.port());
  auto [c, err] = NewClient("udp6", addr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(c->Addr(), addr);
  EXPECT_FALSE(c->Write("six").err);
  EXPECT_EQ(listener.Recv(), "six");
}

TEST(DummyClientTest, SinkGetsEachWriteOnALineOfItsOwn) {
  // The network name is not a valid one; the dummy address is matched first, so it does not throw.
  auto [c, err] = NewClient("whatever", "STA_test_dummy");
  ASSERT_FALSE(err);
  EXPECT_EQ(c->Addr(), "dummy");
  EXPECT_TRUE(c->IsPacketOriented());
  // The counts add up to 4 while the sink ends up with 6 bytes, because the line feeds added after
  // "a" and "b" are not counted.
  EXPECT_EQ(c->Write("a").value, 1u);
  EXPECT_EQ(c->Write("").value, 0u);
  EXPECT_EQ(c->Write("b").value, 1u);
  EXPECT_EQ(c->Write("c\n").value, 2u);
  EXPECT_EQ(DummySink(), "a\nb\nc\n");
  EXPECT_FALSE(c->Close());

  // A new dummy client starts with an empty sink.
  auto again = NewClient("auto", "STA_test_dummy");
  EXPECT_EQ(DummySink(), "");
}

}  // namespace
}  // namespace om::aggregator
