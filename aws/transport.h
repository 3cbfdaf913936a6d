// The HTTP exchange the AWS client needs, kept apart from the process-wide transport so that the
// client can be driven by a fake in tests. The product always sends through xnet (XnetTransport).
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace om::aws
