// The process-wide HTTP/1.1 transport through which every HTTP request of the agent goes (the
// service API and AWS): proxy choice per request, connection pooling per destination, TLS, the
// time limits of each phase, gzip replies, and the logged cancellation of requests that exceed
// their overall limit. Connections are opened by our own dialers (direct, SOCKS5, per-host
// bypass), HTTP(S) proxies are spoken to directly, TLS is OpenSSL. Nothing here retries and no
// redirect is ever followed: a 3xx reply is returned like any other.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "xnet/http.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy_selector.h"

namespace om::xnet {

class TlsConfig;

class Transport {
 public:
  struct Options {
    ProxySelector proxy = ProxySelector::None();
    // When set, every connection (to a target or to an HTTP proxy) is made through this dialer
    // instead of the direct one.
    std::shared_ptr<proxy::Dialer> dialer;
    bool skip_certs = false;
    std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds rw_timeout{0};
    std::chrono::nanoseconds response_header_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds tls_handshake_timeout = std::chrono::seconds(15);
    std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(180);
    int max_idle_per_destination = 2;
  };

  static Result<std::shared_ptr<Transport>> New(Options options);
  ~Transport();

  // One exchange; see Do.
  Result<Response> RoundTrip(const Request& req, Duration timeout);

  // The TLS configuration of every connection, for installing trusted roots before use.
  TlsConfig& tls() const;

  // A transport with this one's options (proxy choice, dialer, time limits, certificate policy)
  // whose TLS connections trust the certificates of the PEM text alone, not the roots this one
  // trusts. It pools connections of its own, so none is shared across the two trust sets.
  // Errors: the text holds no certificate.
  Result<std::shared_ptr<Transport>> WithTrustedRoots(std::string_view pem) const;

  // Kept-alive connections waiting for reuse.
  std::size_t IdleConns() const;

 private:
  struct Impl;
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Sends one request through the process-wide transport and reads the whole reply. `timeout` is
// the overall limit for the exchange (0: the transport's own limits only); when it runs out the
// request is cancelled and logged. Fails with the transport's error when no reply arrived.
Result<Response> Do(const Request& req, Duration timeout);

// The process-wide transport behind Do. Before one is installed (NetSetup), the platform's
// default serves: the default limits, proxies from the environment (HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY and their lower-case forms, as ProxySelector::FromEnvironment reads them at its
// creation) and the system's roots.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

}  // namespace om::xnet
