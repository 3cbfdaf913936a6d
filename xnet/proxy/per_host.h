// A dialer that sends listed destinations past the proxy: networks, addresses, zones and host
// names, as in a NO_PROXY list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/proxy/addr.h"
#include "xnet/proxy/conn.h"

namespace om::proxy {

class PerHost : public Dialer {
 public:
  // `def` serves every destination that is not listed, `bypass` the listed ones.
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) override;

  // Comma-separated entries: a CIDR network ("10.0.0.0/8", ignored when invalid), an IP address,
  // a zone ("*.example.com") or a host name.
  void AddFromString(std::string_view list);
  // Names ending in the zone, or equal to it without its leading ".", bypass.
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);
  void AddIP(const IP& ip) { bypass_ips_.push_back(ip); }
  void AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }

  // The dialer a destination host (without port) goes through.
  const std::shared_ptr<Dialer>& DialerFor(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace om::proxy
