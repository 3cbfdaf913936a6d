// TLS client connections over any Conn (so that TLS runs over a SOCKS5 tunnel, an HTTP CONNECT
// tunnel or a TLS connection to a proxy alike), with OpenSSL.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "xnet/proxy/conn.h"

struct ssl_ctx_st;
struct x509_st;

namespace om::xnet {

using proxy::Conn;
using proxy::ConnPtr;

class TlsConn : public Conn {
 public:
  // The client handshake; fails on an untrusted certificate or a name mismatch unless
  // verification is off. Blocks until done or until the inner connection fails or is closed.
  virtual Error Handshake() = 0;
};

// Trusted roots and the verification policy of client connections. Shared by every connection
// of a transport; change it only before connections use it.
class TlsConfig {
 public:
  // The system's trust, TLS 1.2 or later, HTTP/1.1 only. With skip_verify no certificate and no
  // name is checked.
  static Result<std::shared_ptr<TlsConfig>> New(bool skip_verify);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // From now on these certificates alone are trusted, not the system's. Returns how many were
  // added. With skip_verify set, verification stays off.
  int SetRoots(x509_st* const* certs, std::size_t count);
  // The same with the certificates of PEM text; fails when it holds none.
  Result<int> SetRootsFromPem(std::string_view pem);

  // A client connection over inner to server_name (a host name or an IP address); call
  // Handshake before using it.
  Result<std::unique_ptr<TlsConn>> NewConn(ConnPtr inner, const std::string& server_name) const;

  bool skip_verify() const { return skip_verify_; }

 private:
  TlsConfig(ssl_ctx_st* ctx, bool skip_verify) : ctx_(ctx), skip_verify_(skip_verify) {}
  ssl_ctx_st* ctx_;
  bool skip_verify_;
};

}  // namespace om::xnet
