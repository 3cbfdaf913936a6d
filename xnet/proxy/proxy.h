// Proxy dialers chosen from a URL or from the environment, and the settable direct dialer they
// reach their proxies with.
#pragma once

#include <memory>

#include "xnet/proxy/conn.h"
#include "xnet/url.h"

namespace om::proxy {

// The dialer for direct connections and the forward dialer of proxies found in the environment.
// A plain dialer without time limits until start-up installs xnet's dialer with its limits.
std::shared_ptr<Dialer> DirectDialer();
void SetDirectDialer(std::shared_ptr<Dialer> dialer);

// A SOCKS5 dialer for a "socks5://" or "socks://" URL, reaching the proxy through `forward`.
// Without a port the proxy's port is 1080, and the URL's port is set to it.
Result<std::shared_ptr<Dialer>> FromURL(xnet::Url* url, std::shared_ptr<Dialer> forward);

// The SOCKS5 dialer that SOCKS_SERVER, ALL_PROXY or all_proxy names (the first that yields one),
// behind a bypass list from NO_PROXY or no_proxy when that is set; DirectDialer() itself when none
// does.
std::shared_ptr<Dialer> FromEnvironment();

}  // namespace om::proxy
