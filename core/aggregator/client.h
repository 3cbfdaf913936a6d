// The ways of reaching the aggregator agent: a UDP datagram client, a unix-domain stream client
// and an in-memory dummy. A transport only moves bytes. A packet-oriented transport delivers each
// Write as one self-contained datagram; a stream transport gets a continuous byte stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  virtual bool IsPacketOriented() const = 0;
  // Drops any connection state after a failed write, so that the next Write starts afresh.
  virtual void Reset() = 0;
  // Sends the bytes; gives the count written and the error.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

// "socket type not supported by OS": a single shared value, compared with Is().
const Error& ErrSocketNotSupported();

// The transport for a network name and an address:
//   address "STA_test_dummy"  the dummy client (whatever the network); empties the dummy sink
//   "udp", "udp4", "udp6"     NewUDPClient
//   "auto"                    as "unix" for an address beginning with '/', else as "udp"
//   "unix"                    ErrSocketNotSupported: unix-domain sockets are refused on every
//                             platform the agent supports, so the behaviour is the same everywhere
// Any other network name is a programming error (std::invalid_argument "unsupported network type:
// <name>").
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// A datagram socket of the network ("udp", "udp4", "udp6") bound to every local address on a port
// the system picks, sending to `address` (host:port, an IPv6 host in square brackets). Resolution
// errors leave no socket open. Addr gives the resolved destination ("127.0.0.1:8034",
// "[::1]:8034").
Result<std::unique_ptr<Client>> NewUDPClient(std::string_view network, std::string_view address);

// A unix-domain stream client for the socket at `path`. It connects on the first Write and again
// after a failure or Reset; Write, Reset and Close are serialised. Not reachable through NewClient.
std::unique_ptr<Client> NewUnixClient(std::string path);

// What the dummy clients have written so far: each write, followed by a line feed unless it
// already ends with one (an empty write adds nothing).
std::string DummySink();

}  // namespace om::aggregator
