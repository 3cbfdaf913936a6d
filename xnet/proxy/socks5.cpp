/*
 * Opens a tunnel through a SOCKS5 proxy and hands the caller the raw connection once the proxy
 * reports success. DialContext checks the network, dials the proxy through forward_, parses the
 * target address, then lets Handshake exchange the greeting, optional credentials and connect
 * request in that fixed order. Both work on one connection, which DialContext owns and closes on a
 * failure after the dial. Socks5ReplyText turns the proxy's reply code into error text.
 */
#include "xnet/proxy/socks5.h"

#include <cstdint>
#include <vector>

#include "xnet/proxy/addr.h"

namespace om::proxy {

// A code is its own index, so the order of the table matters: 5 gives "connection refused", 9 is
// past the end.
std::string_view Socks5ReplyText(uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < std::size(kTexts)) return kTexts[code];
  return "unknown error";
}

Result<ConnPtr> Socks5::DialContext(const Context& ctx, std::string_view network,
                                    std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return {nullptr, Error::New("proxy: no support for SOCKS5 proxy connections of type " +
                                std::string(network))};
  }
  // The hop to the proxy uses network_; the caller's network was only checked and is not passed
  // on.
  auto dialed = forward_->DialContext(ctx, network_, addr_);
  if (dialed.err) return {nullptr, dialed.err};
  ConnPtr conn = std::move(dialed.value);

  auto fail = [&](Error e) -> Result<ConnPtr> {
    (void)conn->Close();  // the failure that ended the dial is the one to report
    return {nullptr, std::move(e)};
  };
  auto [hp, split_err] = SplitHostPort(address);
  if (split_err) return fail(split_err);
  int port = 0;
  // Nine digits at most keep std::stoi within int: "99999" parses and then fails the range check
  // below, while a ten-digit port counts as unparsable.
  bool numeric = !hp.port.empty() && hp.port.size() <= 9;
  for (char c : hp.port) {
    if (c < '0' || c > '9') numeric = false;
  }
  if (!numeric) return fail(Error::New("proxy: failed to parse port number: " + hp.port));
  port = std::stoi(hp.port);
  if (port < 1 || port > 0xffff) {
    return fail(Error::New("proxy: port number out of range: " + hp.port));
  }

  // The handshake runs under the dial's deadline, which is lifted again for the tunnel. A TCP
  // connection only stores a deadline; it cannot refuse one.
  if (ctx.deadline) (void)conn->SetDeadline(ctx.deadline);
  if (Error e = Handshake(*conn, hp.host, static_cast<uint16_t>(port))) return fail(e);
  if (ctx.deadline) (void)conn->SetDeadline(std::nullopt);
  return {std::move(conn), {}};
}

Error Socks5::Handshake(Conn& conn, std::string_view host, uint16_t port) const {
  const std::string at = " SOCKS5 proxy at " + addr_;
  auto with = [&](std::string_view what, const Error& e) {
    return Error::New("proxy: " + std::string(what) + at + ": " + e.message());
  };

  std::vector<uint8_t> buf = {5};
  // Both lengths travel in a single byte, hence the limit of 255.
  const bool offer_auth = !user_.empty() && user_.size() < 256 && password_.size() < 256;
  if (offer_auth) {
    // With the leading 5 this sends 5, 2, 0, 2: the version, a count of two methods, no
    // authentication, and username/password.
    buf.insert(buf.end(), {2, 0, 2});
  } else {
    buf.insert(buf.end(), {1, 0});
  }
  if (Error e = WriteAll(conn, buf.data(), buf.size())) {
    return with("failed to write greeting to", e);
  }
  uint8_t reply[4];
  if (Error e = ReadFull(conn, reply, 2)) return with("failed to read greeting from", e);
  if (reply[0] != 5) {
    return Error::New("proxy:" + at + " has unexpected version " + std::to_string(reply[0]));
  }
  if (reply[1] == 0xff) return Error::New("proxy:" + at + " requires authentication");

  if (reply[1] == 2) {
    // This exchange has its own version, 1. User "ab" with password "c" goes out as 1, 2, 'a',
    // 'b', 1, 'c'.
    buf = {1, static_cast<uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (Error e = WriteAll(conn, buf.data(), buf.size())) {
      return with("failed to write authentication request to", e);
    }
    if (Error e = ReadFull(conn, reply, 2)) {
      return with("failed to read authentication reply from", e);
    }
    if (reply[1] != 0) return Error::New("proxy:" + at + " rejected username/password");
  }

  buf = {5, 1, 0};
  // A literal IP goes in binary form; any other host goes as a name for the proxy to resolve, so
  // no lookup happens here.
  if (auto ip = ParseIP(host)) {
    if (ip->Is4()) {
      buf.push_back(1);
      buf.insert(buf.end(), ip->bytes.begin() + 12, ip->bytes.end());
    } else {
      buf.push_back(4);
      buf.insert(buf.end(), ip->bytes.begin(), ip->bytes.end());
    }
  } else {
    if (host.size() > 255) {
      return Error::New("proxy: destination hostname too long: " + std::string(host));
    }
    buf.push_back(3);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  // High byte first: port 443 goes out as 1, 187.
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (Error e = WriteAll(conn, buf.data(), buf.size())) {
    return with("failed to write connect request to", e);
  }

  if (Error e = ReadFull(conn, reply, 4)) return with("failed to read connect reply from", e);
  if (std::string_view text = Socks5ReplyText(reply[1]); !text.empty()) {
    return Error::New("proxy:" + at + " failed to connect: " + std::string(text));
  }
  // The bound address is not used, but its bytes and the port after it must be consumed exactly,
  // or they would show up as the first data of the tunnel.
  std::size_t bound_len = 0;
  switch (reply[3]) {
    case 1:
      bound_len = 4;
      break;
    case 4:
      bound_len = 16;
      break;
    case 3: {
      uint8_t n = 0;
      if (Error e = ReadFull(conn, &n, 1)) return with("failed to read domain length from", e);
      bound_len = n;
      break;
    }
    default:
      return Error::New("proxy: got unknown address type " + std::to_string(reply[3]) + " from" +
                        at);
  }
  std::vector<uint8_t> bound(bound_len);
  if (bound_len > 0) {
    if (Error e = ReadFull(conn, bound.data(), bound.size())) {
      return with("failed to read address from", e);
    }
  }
  if (Error e = ReadFull(conn, reply, 2)) return with("failed to read port from", e);
  return {};
}

}  // namespace om::proxy
