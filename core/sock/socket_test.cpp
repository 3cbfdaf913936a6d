// The socket seam, the same cases on every platform: the keep-alive units, the address forms, and
// a datagram and a refused connection on loopback.
#include "core/sock/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/errors/os_error.h"

namespace om::sock {
namespace {

using namespace std::chrono_literals;

// Each platform takes the period in its own unit; the other's is computed all the same, so both
// conversions are checked everywhere. No option reads the Windows value back (SO_KEEPALIVE only
// says keep-alive is on), hence the computed value is what is checked.
TEST(SocketTest, KeepAliveInEachPlatformsUnit) {
  const struct {
    std::chrono::nanoseconds period;
    int seconds;
    unsigned long millis;
  } cases[] = {
      {22500ms, 23, 22500},  // three quarters of the agent's 30-second dial limit
      {30s, 30, 30000},
      {1500us, 1, 2},  // a part of a second, or of a millisecond, counts as a whole one
      {1ns, 1, 1},
      {0s, 15, 15000},  // none given: 15 s
      {-1s, 15, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period.count());
    EXPECT_EQ(KeepAliveSeconds(c.period), c.seconds);
    EXPECT_EQ(KeepAliveMillis(c.period), c.millis);
  }
}

TEST(SocketTest, AddressFormsAndText) {
  const Address any4 = Any(Family::kIPv4), any6 = Any(Family::kIPv6);
  const Address lo4 = Loopback(Family::kIPv4, 8034), lo6 = Loopback(Family::kIPv6, 1);
  EXPECT_TRUE(any4.Is4());
  EXPECT_FALSE(any6.Is4());
  EXPECT_EQ(lo4.family(), Family::kIPv4);
  EXPECT_EQ(lo6.family(), Family::kIPv6);
  EXPECT_EQ(NumericHost(any4), "0.0.0.0");
  EXPECT_EQ(NumericHost(any6), "::");
  EXPECT_EQ(NumericHost(lo4), "127.0.0.1");
  EXPECT_EQ(NumericHost(lo6), "::1");
  EXPECT_EQ(lo4.port, 8034);

  uint8_t v4[4];
  ASSERT_TRUE(ParseIPv4("10.1.2.3", v4));
  EXPECT_EQ(FormatIPv4(v4), "10.1.2.3");
  EXPECT_FALSE(ParseIPv4("10.1.2", v4));
  uint8_t v6[16];
  ASSERT_TRUE(ParseIPv6("2001:DB8:0:0::1", v6));
  EXPECT_EQ(FormatIPv6(v6), "2001:db8::1");
  EXPECT_FALSE(ParseIPv6("10.1.2.3", v6));
}

// A numeric host needs no resolver: its one address comes back with the service's port.
TEST(SocketTest, LookupOfANumericHost) {
  auto [addrs, err] = Lookup("127.0.0.1", "8034", Family::kIPv4, Kind::kDatagram);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(NumericHost(addrs[0]), "127.0.0.1");
  EXPECT_EQ(addrs[0].port, 8034);
  auto [none, wrong_family] = Lookup("127.0.0.1", "", Family::kIPv6, Kind::kStream);
  EXPECT_TRUE(wrong_family || none.empty());
}

// A datagram to its own socket: waiting for it ends at once once it is there, and a wait on an
// empty socket ends when its deadline has passed.
TEST(SocketTest, DatagramToItselfAndWaits) {
  ASSERT_FALSE(Startup());
  Handle h;
  ASSERT_EQ(Open(Family::kIPv4, Kind::kDatagram, &h), 0);
  ASSERT_EQ(Bind(h, Loopback(Family::kIPv4, 0)), 0);
  const Address self = LocalAddress(h);
  ASSERT_NE(self.port, 0);
  EXPECT_FALSE(Readable(h));
  const Waited empty = Wait(h, Want::kRead, Clock::now());
  EXPECT_TRUE(empty.timed_out);
  EXPECT_EQ(empty.err, 0);

  const Outcome sent = SendTo(h, "ping", 4, self);
  ASSERT_EQ(sent.err, 0) << OsErrorText(sent.err);
  EXPECT_EQ(sent.n, 4u);
  const Waited ready = Wait(h, Want::kRead, std::nullopt);
  EXPECT_FALSE(ready.timed_out);
  EXPECT_EQ(ready.err, 0);
  EXPECT_TRUE(Readable(h));
  char buf[16];
  const Outcome got = Recv(h, buf, sizeof buf);
  ASSERT_EQ(got.err, 0) << OsErrorText(got.err);
  EXPECT_EQ(std::string(buf, got.n), "ping");
  EXPECT_EQ(Close(h), 0);
}

// A stream socket connects without blocking: to a loopback port where nothing listens, the
// connect is refused, either at once or once the socket is writable.
TEST(SocketTest, RefusedConnectReportsTheError) {
  ASSERT_FALSE(Startup());
  // A port that was just bound and let go: nothing listens there.
  Handle probe;
  ASSERT_EQ(Open(Family::kIPv4, Kind::kStream, &probe), 0);
  ASSERT_EQ(Bind(probe, Loopback(Family::kIPv4, 0)), 0);
  const uint16_t port = LocalAddress(probe).port;
  ASSERT_EQ(Close(probe), 0);

  Handle h;
  ASSERT_EQ(Open(Family::kIPv4, Kind::kStream, &h), 0);
  const Outcome c = Connect(h, Loopback(Family::kIPv4, port));
  int err = c.err;
  if (c.pending) {
    const Waited w = Wait(h, Want::kWrite, Clock::now() + 10s);
    ASSERT_FALSE(w.timed_out);
    err = PendingError(h);
  }
  EXPECT_NE(err, 0);
  EXPECT_FALSE(OsErrorText(err).empty());
  EXPECT_EQ(Close(h), 0);
}

}  // namespace
}  // namespace om::sock
