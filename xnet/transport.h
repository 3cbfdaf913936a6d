// The HTTP/1.1 transport: proxy choice per request, connection pooling per destination, TLS, the
// time limits of each phase, gzip replies, and the logged cancellation of requests that exceed
// their overall limit.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

  // Kept-alive connections waiting for reuse.
  std::size_t IdleConns() const;

 private:
  struct Impl;
  explicit Transport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The process-wide transport behind Do. Before one is installed, a transport with the default
// limits and no proxy serves.
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);

}  // namespace om::xnet
