// Plain TCP connections: the platform dialer with a time limit and keep-alive, and the connection
// type it returns.
#pragma once

#include <string_view>

#include "xnet/proxy/conn.h"

namespace om::proxy {

// A connected TCP socket.
class TcpConn : public Conn {
 public:
  // Linger time on close, in whole seconds.
  virtual Error SetLinger(int seconds) = 0;
};

// Dials network ("tcp", "tcp4", "tcp6") address ("host:port") within `timeout` (0: none) and the
// context's deadline, whichever ends first, trying the host's addresses in turn. `keep_alive` is
// the TCP keep-alive period (0: 15 s). Errors read like "dial tcp 127.0.0.1:1: connect: connection
// refused" or "dial tcp 10.0.0.1:80: i/o timeout".
Result<ConnPtr> DialTcp(const Context& ctx, std::string_view network, std::string_view address,
                        Duration timeout, Duration keep_alive);

// A dialer of plain TCP connections without time limits beyond the context's.
class PlainDialer : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override {
    return DialTcp(ctx, network, address, Duration::zero(), Duration::zero());
  }
};

}  // namespace om::proxy
