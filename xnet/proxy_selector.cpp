/*
 * Works out the proxy for a target URL from rules that are built once and then only read. Each
 * factory fills a Rules object and hands it to the selector as a shared pointer to const, so
 * copies of a selector share it. For environment rules both proxy variables are parsed up front
 * and a failure is stored, to be returned by For when a target of that scheme comes up. The
 * exception list is sorted into networks, addresses and domain suffixes, which UseProxy tries in
 * turn.
 */
#include "xnet/proxy_selector.h"

#include <cctype>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "core/procenv/procenv.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "xnet/proxy/addr.h"

namespace om::xnet {
namespace {

// An empty port, here and in NoProxyDomain, matches every port.
struct NoProxyIp {
  proxy::IP ip;
  std::string port;
};
struct NoProxyDomain {
  std::string suffix;  // begins with "."
  std::string port;
  bool match_host;  // the bare name matches too
};

}  // namespace

struct ProxySelector::Rules {
  enum class Kind { kNone, kFixed, kEnvironment } kind = Kind::kNone;
  Url fixed;
  // From the environment.
  std::optional<Url> http_proxy, https_proxy;
  // Kept apart per variable, so a bad HTTPS_PROXY fails https targets and leaves http ones
  // working.
  Error http_err, https_err;
  bool bypass_all = false;
  std::vector<proxy::IPNet> bypass_networks;
  std::vector<NoProxyIp> bypass_ips;
  std::vector<NoProxyDomain> bypass_domains;

  void ParseNoProxy(std::string_view list);
  bool UseProxy(const Url& target) const;
};

namespace {

// A proxy variable's value; a bare "host:port" means an HTTP proxy.
Result<std::optional<Url>> ParseProxyValue(const std::string& value) {
  if (value.empty()) return {std::nullopt, {}};
  auto [u, err] = ParseUrl(value);
  if (err || u.scheme.empty() || u.host.empty()) {
    auto [with_scheme, err2] = ParseUrl("http://" + value);
    if (!err2) return {std::move(with_scheme), {}};
  }
  // Reports the first parse's error, since that one is about the value as the user wrote it.
  if (err) {
    return {std::nullopt, fmt::Errorf("invalid proxy address %q: %v", RedactUrlText(value), err)};
  }
  return {std::move(u), {}};
}

}  // namespace

void ProxySelector::Rules::ParseNoProxy(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string p = fmt::Lower(fmt::Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      // Nothing after "*" can matter, so the rest of the list stays unread.
      bypass_all = true;
      return;
    }
    if (auto net = proxy::ParseCIDR(p)) {
      bypass_networks.push_back(*net);
      continue;
    }
    std::string host = p, port;
    // When the split fails, the whole entry stays the host and the port stays empty.
    if (auto [hp, err] = proxy::SplitHostPort(p); !err) {
      if (hp.host.empty()) continue;
      host = hp.host;
      port = hp.port;
    }
    if (auto ip = proxy::ParseIP(host)) {
      bypass_ips.push_back({*ip, port});
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only, while "example.com" gets
    // its dot below and match_host true, so it covers the bare name as well.
    if (host.starts_with("*.")) host.erase(0, 1);
    const bool match_host = !host.starts_with('.');
    if (match_host) host.insert(host.begin(), '.');
    bypass_domains.push_back({host, port, match_host});
  }
}

bool ProxySelector::Rules::UseProxy(const Url& target) const {
  const std::string host = fmt::Lower(target.host);
  std::string port = target.port;
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (host == "localhost") return false;
  const auto ip = proxy::ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (bypass_all) return false;
  if (ip) {
    for (const auto& net : bypass_networks) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& b : bypass_ips) {
      if (b.ip == *ip && (b.port.empty() || b.port == port)) return false;
    }
  }
  for (const auto& d : bypass_domains) {
    // The suffix's leading dot keeps "notexample.com" from matching ".example.com"; substr(1)
    // drops it for the bare name.
    if (host.ends_with(d.suffix) || (d.match_host && host == d.suffix.substr(1))) {
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

ProxySelector ProxySelector::None() {
  ProxySelector s;
  s.rules_ = std::make_shared<Rules>();
  return s;
}

ProxySelector ProxySelector::Fixed(Url proxy_url) {
  auto rules = std::make_shared<Rules>();
  rules->kind = Rules::Kind::kFixed;
  rules->fixed = std::move(proxy_url);
  ProxySelector s;
  s.rules_ = std::move(rules);
  return s;
}

ProxySelector ProxySelector::FromEnvironment(const Getenv& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    // A variable set to the empty string counts as unset, so the lower-case name is tried.
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  auto rules = std::make_shared<Rules>();
  rules->kind = Rules::Kind::kEnvironment;
  std::tie(rules->http_proxy, rules->http_err) = [&] {
    auto r = ParseProxyValue(any("HTTP_PROXY", "http_proxy"));
    return std::make_pair(r.value, r.err);
  }();
  std::tie(rules->https_proxy, rules->https_err) = [&] {
    auto r = ParseProxyValue(any("HTTPS_PROXY", "https_proxy"));
    return std::make_pair(r.value, r.err);
  }();
  rules->ParseNoProxy(any("NO_PROXY", "no_proxy"));
  ProxySelector s;
  s.rules_ = std::move(rules);
  return s;
}

ProxySelector ProxySelector::FromProcessEnvironment() {
  return FromEnvironment(
      [](std::string_view name) { return procenv::Get(std::string(name)).value_or(""); });
}

Result<std::optional<Url>> ProxySelector::For(const Url& target) const {
  // A default-constructed selector has no rules and goes direct.
  if (!rules_) return {std::nullopt, {}};
  switch (rules_->kind) {
    case Rules::Kind::kNone:
      return {std::nullopt, {}};
    case Rules::Kind::kFixed:
      if (target.host.starts_with("169.254.")) return {std::nullopt, {}};
      return {rules_->fixed, {}};
    case Rules::Kind::kEnvironment: {
      const bool https = target.scheme == "https";
      const auto& chosen = https ? rules_->https_proxy : rules_->http_proxy;
      const Error& err = https ? rules_->https_err : rules_->http_err;
      // Checked before the exceptions, so a stored error is returned even for a target that
      // NO_PROXY lists.
      if (err) return {std::nullopt, err};
      if (!chosen || !rules_->UseProxy(target)) return {std::nullopt, {}};
      return {chosen, {}};
    }
  }
  return {std::nullopt, {}};
}

}  // namespace om::xnet
