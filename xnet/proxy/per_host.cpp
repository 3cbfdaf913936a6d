#include "xnet/proxy/per_host.h"

#include "core/textfmt/ascii.h"

namespace om::proxy {

Result<ConnPtr> PerHost::DialContext(const Context& ctx, std::string_view network,
                                     std::string_view address) {
  auto [hp, err] = SplitHostPort(address);
  if (err) return {nullptr, err};
  return DialerFor(hp.host)->DialContext(ctx, network, address);
}

const std::shared_ptr<Dialer>& PerHost::DialerFor(std::string_view host) const {
  if (auto ip = ParseIP(host)) {
    for (const IPNet& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const IP& b : bypass_ips_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const std::string& zone : bypass_zones_) {
    if (host.ends_with(zone)) return bypass_;
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const std::string& h : bypass_hosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

void PerHost::AddFromString(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = fmt::Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto net = ParseCIDR(entry)) AddNetwork(*net);
      continue;
    }
    if (auto ip = ParseIP(entry)) {
      AddIP(*ip);
      continue;
    }
    if (entry.starts_with("*.")) {
      AddZone(entry.substr(1));
      continue;
    }
    AddHost(entry);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  std::string z(zone);
  if (!z.starts_with('.')) z.insert(z.begin(), '.');
  bypass_zones_.push_back(std::move(z));
}

void PerHost::AddHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  bypass_hosts_.emplace_back(host);
}

}  // namespace om::proxy
