// The UDP listener over the socket seam, the same on every platform.
#include "core/aggregator/testing/udp_listener.h"

namespace om::aggregator::testing {

UdpListener::UdpListener(bool ipv6, int port) {
  const sock::Family family = ipv6 ? sock::Family::kIPv6 : sock::Family::kIPv4;
  sock::Handle h;
  if (sock::Open(family, sock::Kind::kDatagram, &h) != 0) return;
  if (sock::Bind(h, sock::Loopback(family, static_cast<uint16_t>(port))) != 0) {
    (void)sock::Close(h);  // the listener reports only that it could not bind
    return;
  }
  port_ = sock::LocalAddress(h).port;
  // Room for every datagram a test sends before it reads them.
  sock::SetReceiveBuffer(h, 1 << 20);
  handle_ = h;
}

UdpListener::~UdpListener() {
  if (handle_.valid()) (void)sock::Close(handle_);  // nothing to tell a finished test
}

std::optional<std::string> UdpListener::Recv(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    // A wait whose deadline has passed looks no further, so no time at all is one look.
    if (!sock::Readable(handle_)) return std::nullopt;
  } else {
    const sock::Waited w = sock::Wait(handle_, sock::Want::kRead, sock::Clock::now() + timeout);
    if (w.timed_out || w.err != 0) return std::nullopt;
  }
  char buf[65536];
  const sock::Outcome got = sock::Recv(handle_, buf, sizeof buf);
  if (got.err != 0 || got.pending) return std::nullopt;
  return std::string(buf, got.n);
}

}  // namespace om::aggregator::testing
