// The dial of a plain TCP connection: what every platform shares (the address text, the port,
// the time limits, the lookup and the order of the addresses). Connecting to one address is
// ConnectTcp's, in tcp_conn.cpp.
#include "xnet/proxy/tcp.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "xnet/proxy/addr.h"
#include "xnet/proxy/lookup.h"

namespace om::proxy {

Result<ConnPtr> DialTcp(const Context& ctx, std::string_view network, std::string_view address,
                        Duration timeout, Duration keep_alive) {
  const std::string prefix = "dial " + std::string(network) + " " + std::string(address) + ": ";
  Family family;
  if (network == "tcp") {
    family = Family::kAny;
  } else if (network == "tcp4") {
    family = Family::kIPv4;
  } else if (network == "tcp6") {
    family = Family::kIPv6;
  } else {
    return {nullptr, Error::New(prefix + "unknown network " + std::string(network))};
  }
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return {nullptr, Error::New(prefix + split_err.message())};
  uint16_t port = 0;  // an empty port is port 0
  const char* port_end = hp.port.data() + hp.port.size();
  if (const auto [end, ec] = std::from_chars(hp.port.data(), port_end, port);
      !hp.port.empty() && (ec != std::errc() || end != port_end)) {
    return {nullptr, Error::New("dial " + std::string(network) + ": lookup " +
                                std::string(network) + "/" + hp.port + ": unknown port")};
  }

  Deadline deadline = ctx.deadline;
  if (timeout > Duration::zero()) {
    const auto own = Clock::now() + timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  // The lookup is part of the dial: the same deadline ends it.
  const std::string host = hp.host.empty() ? "localhost" : hp.host;
  auto [addrs, lookup_err] = LookupHost(host, family, deadline);
  if (lookup_err) {
    return {nullptr, lookup_err.Wrap("dial " + std::string(network) + ": ")};
  }

  Error last;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // The time left is shared among the addresses still to try, at least two seconds each.
    Deadline partial = deadline;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Duration::zero()) {
        last = Error::New(prefix + ErrDeadlineExceeded().message());
        break;
      }
      auto share = left / static_cast<int64_t>(addrs.size() - i);
      share = std::max<Clock::duration>(share,
                                        std::min<Clock::duration>(left, std::chrono::seconds(2)));
      partial = Clock::now() + share;
    }
    auto [conn, err] = ConnectTcp(network, addrs[i], port, partial, keep_alive);
    if (!err) return {std::move(conn), {}};
    last = err;
  }
  return {nullptr, last ? last : Error::New(prefix + "no address")};
}

}  // namespace om::proxy
