// The HTTP exchange the AWS client needs, kept apart from the process-wide transport so that the
// client can be driven by a fake in tests. The product always sends through xnet (XnetTransport).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace om::aws {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::system_clock::time_point;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared case-insensitively; empty when absent.
std::string HeaderValue(const HeaderList& headers, std::string_view name);
// Replaces every field of that name (case-insensitive) with one field.
void SetHeader(HeaderList& headers, std::string name, std::string value);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  HeaderList headers;
  std::string body;
};

struct HttpResponse {
  int status_code = 0;
  HeaderList headers;
  std::string body;
};

// Sends one request and returns the whole reply, or the transport's error when none arrived.
// `timeout` bounds the whole exchange.
using Transport = std::function<Result<HttpResponse>(const HttpRequest&, Duration timeout)>;

// The process-wide transport of xnet (proxies, TLS roots and time limits apply).
Transport XnetTransport();

}  // namespace om::aws
