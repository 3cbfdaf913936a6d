// The UDP transport over the socket seam, the same on every platform.
#include <optional>

#include "core/aggregator/client.h"
#include "core/aggregator/udp_address.h"
#include "core/errors/os_error.h"
#include "core/sock/socket.h"
#include "core/textfmt/format.h"

namespace om::aggregator {
namespace {

class UDPClient final : public Client {
 public:
  UDPClient(sock::Handle h, const sock::Address& dst, std::string addr)
      : h_(h), dst_(dst), addr_(std::move(addr)) {}
  ~UDPClient() override {
    if (h_.valid()) (void)sock::Close(h_);  // nothing to tell anyone now
  }

  std::string Addr() const override { return addr_; }

  Error Close() override {
    if (!h_.valid()) return Error::New("close udp " + addr_ + ": use of closed network connection");
    const int err = sock::Close(h_);
    h_ = sock::Handle();
    if (err != 0) return Error::New("close udp " + addr_ + ": " + OsErrorText(err));
    return {};
  }

  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  Result<std::size_t> Write(std::string_view bytes) override {
    if (!h_.valid()) {
      return {0, Error::New("write udp " + addr_ + ": use of closed network connection")};
    }
    const sock::Outcome r = sock::SendTo(h_, bytes.data(), bytes.size(), dst_);
    if (r.err != 0) return {0, Error::New("write udp " + addr_ + ": " + OsErrorText(r.err))};
    return {r.n, {}};
  }

 private:
  sock::Handle h_;  // none once closed
  const sock::Address dst_;
  const std::string addr_;
};

// Like the resolver of "udp" elsewhere, prefer an IPv4 address when the name has both.
std::optional<sock::Address> Pick(const std::vector<sock::Address>& addrs) {
  for (const sock::Address& a : addrs) {
    if (a.Is4()) return a;
  }
  if (addrs.empty()) return std::nullopt;
  return addrs.front();
}

}  // namespace

Result<std::unique_ptr<Client>> NewUDPClient(std::string_view network, std::string_view address) {
  if (Error e = sock::Startup()) return {nullptr, fmt::Errorf("dial %s: %s", network, e.message())};
  auto [target, bad] = ParseUdpTarget(network, address);
  if (bad) return {nullptr, bad};
  std::optional<sock::Family> family;
  if (target.family == UdpFamily::kV4) family = sock::Family::kIPv4;
  if (target.family == UdpFamily::kV6) family = sock::Family::kIPv6;

  // The destination is resolved before the socket is opened, so that a resolution failure leaves
  // nothing open and the socket's family can follow the destination's.
  auto [addrs, lookup_err] = sock::Lookup(target.host, target.port, family, sock::Kind::kDatagram);
  if (lookup_err) return {nullptr, fmt::Errorf("lookup %s: %s", address, lookup_err.message())};
  const std::optional<sock::Address> dst = Pick(addrs);
  if (!dst) return {nullptr, fmt::Errorf("lookup %s: no suitable address found", address)};
  std::string addr = sock::NumericHostPort(*dst);

  sock::Handle h;
  if (const int err = sock::Open(dst->family(), sock::Kind::kDatagram, &h)) {
    return {nullptr, fmt::Errorf("listen %s: %s", network, OsErrorText(err))};
  }
  if (const int err = sock::Bind(h, sock::Any(dst->family()))) {
    (void)sock::Close(h);  // the bind's error is the one to report
    return {nullptr, fmt::Errorf("listen %s :0: %s", network, OsErrorText(err))};
  }
  return {std::make_unique<UDPClient>(h, *dst, std::move(addr)), {}};
}

}  // namespace om::aggregator
