// URLs as the transport and its callers take them apart, print and redact, and the escaping
// rules of query and path texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::xnet {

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
