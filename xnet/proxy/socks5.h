// A SOCKS5 client (RFC 1928, CONNECT only) with username/password authentication (RFC 1929).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xnet/proxy/conn.h"

namespace om::proxy {

class Socks5 : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Reaches the proxy through the forward dialer and asks it to connect to the address. The
  // context's deadline, when there is one, also bounds the exchange with the proxy.
  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;

  const std::string& user() const { return user_; }
  const std::string& addr() const { return addr_; }
  const std::shared_ptr<Dialer>& forward() const { return forward_; }

 private:
  Error Handshake(Conn& conn, std::string_view host, uint16_t port) const;

  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// The text of a SOCKS5 reply code: empty for success, "unknown error" beyond the known codes.
std::string_view Socks5ReplyText(uint8_t code);

}  // namespace om::proxy
