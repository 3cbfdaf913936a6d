#include "xnet/proxy/proxy.h"

#include <string>
#include <string_view>

#include "core/procenv/procenv.h"
#include "core/sync/mutex.h"
#include "xnet/proxy/addr.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"
#include "xnet/proxy/tcp.h"

namespace om::proxy {
namespace {

struct DirectState {
  Mutex mu;
  std::shared_ptr<Dialer> dialer GUARDED_BY(mu) = std::make_shared<PlainDialer>();
};
DirectState& Direct() {
  static DirectState* state = new DirectState();
  return *state;
}

std::string Env(const char* name) { return procenv::Get(name).value_or(""); }

// A decimal port from 1 to 65535; leading zeros are allowed.
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

std::shared_ptr<Dialer> DirectDialer() {
  auto& d = Direct();
  MutexLock lock(&d.mu);
  return d.dialer;
}

void SetDirectDialer(std::shared_ptr<Dialer> dialer) {
  auto& d = Direct();
  MutexLock lock(&d.mu);
  d.dialer = std::move(dialer);
}

Result<std::shared_ptr<Dialer>> FromURL(xnet::Url* url, std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host_text.empty() || url->scheme.empty()) {
    return {nullptr, Error::New("proxy: invalid URL")};
  }
  const std::string user = url->Username();
  const std::string password = url->Password().value_or("");
  // The host text is split as written; one without a port is tried again with the SOCKS port
  // appended, so a bare IPv6 address or a text with several colons fails rather than being cut
  // at its last colon.
  auto split = SplitHostPort(url->host_text);
  if (split.err) {
    const std::string with_default = url->host_text + ":1080";
    split = SplitHostPort(with_default);
    if (split.err) return {nullptr, Error::New("proxy: invalid Host " + url->host_text)};
    url->host_text = with_default;
  } else if (!ValidPort(split.value.port)) {
    return {nullptr, Error::New("proxy: invalid port in " + url->host_text)};
  }
  // Host and port follow the text they were split from, also where a percent-escape in the
  // host had hidden a colon from the URL parser.
  url->host = split.value.host;
  url->port = split.value.port;
  if (url->scheme == "socks5" || url->scheme == "socks") {
    return {std::make_shared<Socks5>(user, password, url->host_text, std::move(forward)), {}};
  }
  return {nullptr, Error::New("proxy: unknown scheme: " + url->scheme)};
}

std::shared_ptr<Dialer> FromEnvironment() {
  const std::shared_ptr<Dialer> direct = DirectDialer();
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = Env(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto [url, parse_err] = xnet::ParseUrl(value);
    if (parse_err) continue;
    auto [socks, err] = FromURL(&url, direct);
    if (err) continue;
    std::string no_proxy = Env("NO_PROXY");
    if (no_proxy.empty()) no_proxy = Env("no_proxy");
    if (no_proxy.empty()) return socks;
    auto per_host = std::make_shared<PerHost>(socks, direct);
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return direct;
}

}  // namespace om::proxy
