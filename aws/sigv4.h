// AWS Signature Version 4 for requests with a signed body (the query and JSON protocols): the
// canonical request, the string to sign and the Authorization header.
#pragma once

#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/transport.h"
#include "xnet/http.h"

namespace om::aws {

// Lower-case hexadecimal SHA-256 of the data.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256 of the data under the key.
std::string HmacSha256(std::string_view key, std::string_view data);
// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex); "/" is kept as
// it is unless `encode_slash`.
std::string UriEncode(std::string_view s, bool encode_slash = true);
// "20150830T123600Z" (UTC, whole seconds).
std::string FormatAmzDate(TimePoint t);

// Signs the request in place for `service` in `region` at time `now`: sets X-Amz-Date, sets
// X-Amz-Security-Token when the credentials carry a session token, and sets Authorization. Every
// header present before the call is signed, except the hop-by-hop ones and User-Agent; the Host
// is signed as the URL names it (default ports left out) unless a Host header is present.
// Fails only on a URL that cannot be parsed.
Error SignV4(xnet::Request& req, const Credentials& creds, std::string_view region,
             std::string_view service, TimePoint now);

// The canonical request of a request that already carries its X-Amz-Date (and token) headers,
// and its list of signed headers (lower-case names joined by ";"). Exposed for diagnostics.
struct CanonicalForm {
  std::string request;
  std::string signed_headers;
};
Result<CanonicalForm> Canonicalize(const xnet::Request& req);

// scheme, host (lower-case, IPv6 in brackets), port, path and raw query of an absolute URL.
struct UrlParts {
  std::string scheme, host, port, path, query;
  // host[:port] with the scheme's default port left out.
  std::string HostHeader() const;
};
Result<UrlParts> SplitUrl(std::string_view url);

}  // namespace om::aws
