#include "xnet/netsetup.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <vector>

#include "core/procenv/procenv.h"
#include "core/sync/mutex.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "xnet/ca_roots.h"
#include "xnet/dial.h"
#include "xnet/proxy/proxy.h"
#include "xnet/tls.h"
#include "xnet/transport.h"
#include "xnet/url.h"

namespace om::xnet {
namespace {

struct Roots {
  Mutex mu;
  bool parsed GUARDED_BY(mu) = false;
  std::vector<X509*> certs GUARDED_BY(mu);  // kept for the life of the process
  std::weak_ptr<Transport> installed_in GUARDED_BY(mu);
};
Roots& TheRoots() {
  static Roots* roots = new Roots();
  return *roots;
}

// Parses the embedded bundle once.
void ParseBundle(Roots& roots) REQUIRES(roots.mu) {
  if (roots.parsed) return;
  roots.parsed = true;
  const std::string_view pem = EmbeddedCaBundle();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    roots.certs.push_back(cert);
  }
  BIO_free(bio);
  if (roots.certs.empty()) log::Fatalln("invalid PEM");
}

int InstallRoots(const std::shared_ptr<Transport>& transport) {
  Roots& roots = TheRoots();
  MutexLock lock(&roots.mu);
  if (roots.installed_in.lock() == transport) return 0;
  ParseBundle(roots);
  roots.installed_in = transport;
  return transport->tls().SetRoots(roots.certs.data(), roots.certs.size());
}

}  // namespace

int LoadCaRootCerts() { return InstallRoots(DefaultTransport()); }

Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  uptime::Start();
  Transport::Options opt;
  opt.skip_certs = skip_certs;
  opt.dial_timeout = DialTimeout;
  opt.rw_timeout = RWTimeout;
  opt.response_header_timeout = ResponseHeaderTimeout;
  opt.tls_handshake_timeout = TLSHandshakeTimeout;
  opt.idle_conn_timeout = IdleConnTimeout;

  auto direct = std::make_shared<TimeoutCapableDialer>(DialTimeout, &RWTimeout);
  proxy::SetDirectDialer(direct);

  if (proxy_uri == "auto") {
    auto dialer = proxy::FromEnvironment();
    if (dialer == proxy::DirectDialer()) {
      opt.proxy = ProxySelector::FromProcessEnvironment();
    } else {
      opt.dialer = std::move(dialer);
    }
  } else if (!proxy_uri.empty()) {
    auto [url, err] = ParseUrl(proxy_uri);
    if (err) return err;
    if (url.scheme == "http" || url.scheme == "https") {
      opt.proxy = ProxySelector::Fixed(url);
    } else if (url.scheme == "socks5" || url.scheme == "socks") {
      auto [dialer, socks_err] = proxy::FromURL(&url, direct);
      if (socks_err) return socks_err;
      opt.dialer = std::move(dialer);
    } else {
      return Error::New("unknown scheme " + url.scheme);
    }
  }

  auto [transport, err] = Transport::New(std::move(opt));
  if (err) return err;
  // The roots go in before the transport is shared, so that no request ever sees it without
  // them.
  if (override_os_certs) InstallRoots(transport);
  SetDefaultTransport(std::move(transport));
  return {};
}

}  // namespace om::xnet
