// Start-up set-up of the network layer: the process-wide transport with its proxy, TLS policy and
// time limits, installed once before any task sends.
//
//   if (Error e = xnet::NetSetup(proxy_uri, override_os_certs, skip_certs)) fatal("bad proxy:", e);
#pragma once

#include <chrono>
#include <string_view>

#include "core/errors/error.h"

namespace om::xnet {

using namespace std::chrono_literals;

// Time limit for establishing a connection; TCP keep-alive every three quarters of it.
inline constexpr std::chrono::nanoseconds DialTimeout = 30s;
// Read/write limit handed to Dial for every connection the transport opens; below 2 ns means
// none. Read at each dial.
inline std::chrono::nanoseconds RWTimeout{0};
// Time allowed for the reply headers once the request is written.
inline constexpr std::chrono::nanoseconds ResponseHeaderTimeout = 30s;
inline constexpr std::chrono::nanoseconds TLSHandshakeTimeout = 15s;
// How long a kept-alive connection may stay idle before it is closed.
inline constexpr std::chrono::nanoseconds IdleConnTimeout = 180s;
// The overall limit callers pass to Do for each request (the service API and AWS clients).
inline constexpr std::chrono::nanoseconds ClientTimeout = 60s;

// Builds and installs the process-wide transport. proxy_uri: "" (direct; proxy variables are
// ignored), "auto" (a SOCKS proxy from SOCKS_SERVER/ALL_PROXY/all_proxy, else HTTP_PROXY,
// HTTPS_PROXY and NO_PROXY), an http(s):// proxy for every request except to 169.254.*, or a
// socks5:// (socks://) proxy for every connection. override_os_certs trusts the embedded CA bundle
// instead of the system's roots; skip_certs verifies no certificate at all. Errors: the URL's
// parse error, "unknown scheme X", or the SOCKS set-up's error; they never show a password. On an
// error the transport in place stays, but the direct dialer with the time limits is installed.
Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// Makes the embedded CA bundle the only trusted roots of the process-wide transport. The bundle
// is parsed at most once per process; the number of certificates installed is returned, 0 when
// this transport has them already. Ends the program with "invalid PEM" when the bundle holds no
// usable certificate.
int LoadCaRootCerts();

}  // namespace om::xnet
