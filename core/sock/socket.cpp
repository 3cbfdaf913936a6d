// The parts of the socket seam above the platform: waiting against a deadline, and the keep-alive
// period in each platform's unit.
#include "core/sock/socket.h"

#include <algorithm>
#include <cstring>

#include "core/sock/platform.h"

namespace om::sock {
namespace {

constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The keep-alive period a socket gets when none is given.
constexpr std::chrono::nanoseconds kDefaultKeepAlive = std::chrono::seconds(15);

std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds period) {
  return period <= std::chrono::nanoseconds::zero() ? kDefaultKeepAlive : period;
}

}  // namespace

bool Address::Is4() const {
  return std::memcmp(ip.data(), kV4Prefix.data(), kV4Prefix.size()) == 0;
}

Address Any(Family family, uint16_t port) {
  Address a;
  if (family == Family::kIPv4) std::memcpy(a.ip.data(), kV4Prefix.data(), kV4Prefix.size());
  a.port = port;
  return a;
}

Address Loopback(Family family, uint16_t port) {
  Address a = Any(family, port);
  if (family == Family::kIPv4) {
    a.ip[12] = 127;
    a.ip[15] = 1;
  } else {
    a.ip[15] = 1;
  }
  return a;
}

Waited Wait(Handle h, Want want, Deadline deadline) {
  for (;;) {
    std::optional<std::chrono::nanoseconds> timeout;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) return {true, 0};
      timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    }
    int err = 0;
    switch (internal::PollOnce(h, want, timeout, &err)) {
      case internal::Poll::kReady:
        return {};
      case internal::Poll::kFailed:
        return {false, err};
      case internal::Poll::kNotYet:
        break;  // the time left is measured again
    }
  }
}

std::string NumericHostPort(const Address& a) {
  const std::string host = NumericHost(a);
  const std::string port = std::to_string(a.port);
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

int KeepAliveSeconds(std::chrono::nanoseconds period) {
  return static_cast<int>((OrDefault(period).count() + 999'999'999) / 1'000'000'000);
}

// A part of a millisecond counts as a whole one, so that 22.5 s stays 22500 ms.
unsigned long KeepAliveMillis(std::chrono::nanoseconds period) {
  return static_cast<unsigned long>((OrDefault(period).count() + 999'999) / 1'000'000);
}

}  // namespace om::sock
