// The HTTP exchange the AWS client needs, kept apart from the process-wide transport so that the
// client can be driven by a fake in tests. The product always sends through xnet (XnetTransport).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/errors/error.h"
#include "xnet/http.h"

namespace om::aws {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

// Sends one request and returns the whole reply, or the transport's error when none arrived.
// `timeout` bounds the whole exchange.
using Transport = std::function<Result<xnet::Response>(const xnet::Request&, Duration timeout)>;

// The process-wide transport of xnet (proxies, TLS roots and time limits apply).
Transport XnetTransport();

// The process-wide transport of xnet with one difference: TLS servers are trusted only when
// their chain ends in a certificate of the PEM text (a CA bundle), instead of the roots the
// process trusts. Follows the process-wide transport when NetSetup replaces it. Errors: the
// text holds no certificate.
Result<Transport> XnetTransportTrusting(std::string pem);

}  // namespace om::aws
