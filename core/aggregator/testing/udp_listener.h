// For tests: a UDP listener on loopback that keeps the datagrams it receives, in the aggregator's
// place (the senders' and the chooser's tests).
//
//   UdpListener listener;
//   ASSERT_TRUE(listener.ok());
//   ... send to listener.Address() ...
//   EXPECT_EQ(listener.Recv(), "42 a.b 3 c\n");
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/sock/socket.h"

namespace om::aggregator::testing {

// A datagram socket bound to a loopback port: `port`, or one chosen by the system when 0. ok() is
// false when the port is taken.
class UdpListener {
 public:
  explicit UdpListener(bool ipv6 = false, int port = 0);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  bool ok() const { return handle_.valid(); }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or nullopt when none arrives within the timeout.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Every datagram already delivered.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto d = Recv(std::chrono::milliseconds(0))) out.push_back(*d);
    return out;
  }

 private:
  sock::Handle handle_;
  int port_ = 0;
};

}  // namespace om::aggregator::testing
