// The process-wide HTTP/1.1 transport through which every HTTP request of the agent goes (the
// service API and AWS). Connections are opened by our own dialers (direct, SOCKS5, per-host
// bypass), HTTP(S) proxies are spoken to directly, TLS is OpenSSL. Nothing here retries and no
// redirect is ever followed: a 3xx reply is returned like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/error.h"

namespace om::xnet {

using Duration = std::chrono::nanoseconds;

// Header fields in order; names compare case-insensitively.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute: http://host[:port]/path?query or https://...
  Headers headers;
  std::string
      body;  // sent with a Content-Length when not empty, or when the method is not GET/HEAD
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Headers headers;
  std::string body;  // already gunzipped when the transport asked for gzip itself
  // The declared Content-Length, or -1 when the reply declared none (chunked, read to close, or
  // decompressed by the transport).
  int64_t content_length = -1;
};

// Sends one request through the process-wide transport and reads the whole reply. `timeout` is
// the overall limit for the exchange (0: the transport's own limits only); when it runs out the
// request is cancelled and logged. Fails with the transport's error when no reply arrived.
Result<Response> Do(const Request& req, Duration timeout);

// The parts of a URL the transport and its callers need.
struct Url {
  std::string scheme;     // lower-case
  std::string userinfo;   // user[:password], still percent-encoded
  std::string host;       // without brackets for IPv6
  std::string port;       // empty when not given
  std::string path;       // with leading "/", may be empty
  std::string raw_query;  // without "?"
  // The authority's host and port as written, percent-decoded, brackets and a lone ":" kept
  // ("[fe80::1]:1080", "fe80::1", "127.0.0.1:"): `host` and `port` cannot tell these apart, and
  // the proxy dialers judge the text itself. Filled by ParseUrl.
  std::string host_text;
  // host:port with the scheme's default port when none was given ("[::1]:443" for IPv6).
  std::string HostPort() const;
  // The URL with any password replaced by "xxxxx", for log lines and errors.
  std::string Redacted() const;
  // The whole URL again, password included: for requests only, never for logs.
  std::string String() const;
  // The user name and password of the user information, percent-decoded.
  std::string Username() const;
  std::optional<std::string> Password() const;
  // Path and query as sent in a request line: "/" when the path is empty.
  std::string RequestUri() const;
};
// Errors quote the text with any password replaced.
Result<Url> ParseUrl(std::string_view text);
// The text of a URL, parsable or not, with the password of its user information replaced.
std::string RedactUrlText(std::string_view text);

// Form encoding of one query key or value: blank as "+", reserved bytes as %XX.
std::string QueryEscape(std::string_view s);
// Path-segment encoding (blank as %20).
std::string PathEscape(std::string_view s);

}  // namespace om::xnet
