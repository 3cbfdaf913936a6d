// Plain TCP connections: the platform dialer with a time limit and keep-alive, and the connection
// type it returns.
#pragma once

#include <cstdint>
#include <string_view>

#include "xnet/proxy/conn.h"
#include "xnet/proxy/lookup.h"

namespace om::proxy {

// A connected TCP socket.
class TcpConn : public Conn {
 public:
  // Linger time on close, in whole seconds.
  virtual Error SetLinger(int seconds) = 0;
};

// Dials network ("tcp", "tcp4", "tcp6") address ("host:port") within `timeout` (0: none) and the
// context's deadline, whichever ends first, trying the host's addresses in turn. `keep_alive` is
// the TCP keep-alive period (0: 15 s), given to the system in its unit: whole seconds rounded up
// on Linux, milliseconds on Windows. Errors read like "dial tcp 127.0.0.1:1: connect: connection
// refused" or "dial tcp 10.0.0.1:80: i/o timeout".
Result<ConnPtr> DialTcp(const Context& ctx, std::string_view network, std::string_view address,
                        Duration timeout, Duration keep_alive);

// Connects to one looked-up address of a dial ("tcp", "tcp4", "tcp6" in
// `network`) by `partial` (none: no limit), with TCP_NODELAY and keep-alive set on the socket.
// Errors name the address, as "dial tcp 127.0.0.1:1: connect: connection refused".
Result<ConnPtr> ConnectTcp(std::string_view network, const LookupAddr& addr, uint16_t port,
                           Deadline partial, Duration keep_alive);

// A dialer of plain TCP connections without time limits beyond the context's.
class PlainDialer : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return DialTcp(ctx, network, address, Duration::zero(), Duration::zero());
  }
};

}  // namespace om::proxy
