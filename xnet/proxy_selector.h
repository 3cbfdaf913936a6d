// Which HTTP(S) proxy, if any, serves a request: none, one fixed proxy, or the rules of the
// environment's proxy variables. The transport asks once per request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "xnet/url.h"

namespace om::xnet {

// Which HTTP(S) proxy, if any, serves a request.
class ProxySelector {
 public:
  using Getenv = std::function<std::string(std::string_view name)>;

  // Every request goes direct.
  static ProxySelector None();
  // Every request goes through the proxy, except those whose host begins with "169.254." (the
  // cloud's instance metadata service), which go direct.
  static ProxySelector Fixed(Url proxy);
  // The standard rules of the proxy variables, read now: HTTP_PROXY for http and HTTPS_PROXY for
  // https targets (or their lower-case forms), NO_PROXY (or no_proxy) for the exceptions ("*",
  // host names matching themselves and their subdomains, ".zone" for subdomains only, IP
  // addresses and CIDR networks, each optionally with a port); "localhost" and loopback addresses
  // never go through a proxy.
  static ProxySelector FromEnvironment(const Getenv& getenv);
  // FromEnvironment of the process's own environment.
  static ProxySelector FromProcessEnvironment();

  // The proxy for the target, nullopt for direct; an error for an unusable proxy variable.
  Result<std::optional<Url>> For(const Url& target) const;

 private:
  struct Rules;
  std::shared_ptr<const Rules> rules_;
};

}  // namespace om::xnet
