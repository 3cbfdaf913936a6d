/*
 * Signs HTTP requests with AWS Signature Version 4. SignV4 stamps the date and token headers, has
 * Canonicalize reduce the request to one fixed text, hashes that into the string to sign, and adds
 * the Authorization header made with the key from SigningKey. The last derived key is shared
 * between threads under a mutex. Headers, URL and body must be final before signing, because a
 * later change to a signed part no longer matches the signature.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "core/sync/mutex.h"
#include "core/sync/thread_annotations.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "core/textfmt/hex.h"

namespace om::aws {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape is kept as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a final "%2" is copied as it stands, as is "%zz";
    // "%2F" becomes "/".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// RFC 3986 dot-segment removal; empty segments (doubled slashes) are dropped as well, as the AWS
// services expect.
std::string RemoveDotSegments(std::string_view path) {
  // The path is split at slashes and rebuilt from the segments that survive: "/a/./b//../c/" keeps
  // a, drops b at the "..", and gives "/a/c/".
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "..") {
      // A ".." with nothing left to remove is ignored, so the path cannot climb above its root.
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string result = path.front() == '/' ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) result += '/';
    result += out[i];
  }
  // The final slash is significant and is put back. With no segments left, the result is already
  // the leading "/", and another would double it.
  if (path.back() == '/' && !out.empty()) result += '/';
  return result;
}

// Collapses runs of white space into one blank and trims both ends.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool pending = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // A blank is only noted here and written when the next visible character arrives, so
      // trailing white space never gets out; leading white space is not noted at all.
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Tells which headers stay out of the signature; the name must already be in lower case. Several,
// such as connection and te, are hop-by-hop, and a proxy may change them on the way, which would
// break a signature that covered them. The authorization header carries the signature and so
// cannot be part of it.
bool Unsigned(const std::string& lname) {
  static const std::array<std::string_view, 12> kSkip = {"authorization",
                                                         "connection",
                                                         "expect",
                                                         "keep-alive",
                                                         "proxy-authenticate",
                                                         "proxy-authorization",
                                                         "te",
                                                         "trailer",
                                                         "transfer-encoding",
                                                         "upgrade",
                                                         "user-agent",
                                                         "x-amzn-trace-id"};
  return std::find(kSkip.begin(), kSkip.end(), lname) != kSkip.end();
}

// SHA-256 fetched once: OpenSSL's one-shot calls (SHA256, HMAC) look the algorithm up in the
// provider store on every call, which cost more than the hashing of a request's few hundred bytes.
const EVP_MD* FetchedSha256() {
  // Initialisation of a local static is thread-safe, and the fetched object is kept until the
  // process ends. If the fetch returns null, the built-in EVP_sha256() takes its place.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 of the parts, one after the other. The context is made per call: a thread-local one
// would be freed by a thread-exit destructor, which on Windows runs beside OpenSSL's own
// thread-exit clean-up and can hang the thread's exit.
Digest Sha256(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> holder(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
  EVP_MD_CTX* ctx = holder.get();
  Digest out{};
  EVP_DigestInit_ex(ctx, FetchedSha256(), nullptr);
  // The parts are joined without any separator, so {"ab", "c"} and {"a", "bc"} hash alike; a
  // caller that needs the boundaries has to pass separators, as SigningKey does.
  for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  return out;
}

// The view borrows the bytes, so the array behind it must outlive its use.
std::string_view View(const unsigned char* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  const Digest md = Sha256({data});
  return fmt::HexLower(View(md.data(), md.size()));
}

// HMAC (RFC 2104) over SHA-256, whose block is 64 bytes.
std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  // Starts as zeros, which pads a key shorter than the block; a longer key is replaced by its
  // 32-byte hash and padded the same way.
  std::array<unsigned char, kBlock> k{};
  if (key.size() > kBlock) {
    const Digest hashed = Sha256({key});
    std::copy(hashed.begin(), hashed.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<unsigned char, kBlock> ipad{}, opad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    opad[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  }
  const Digest inner = Sha256({View(ipad.data(), kBlock), data});
  const Digest outer = Sha256({View(opad.data(), kBlock), View(inner.data(), inner.size())});
  // The result is 32 raw bytes, not hex, since SigningKey feeds it back in as the next key.
  return std::string(View(outer.data(), outer.size()));
}

std::string UriEncode(std::string_view s, bool encode_slash) {
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned because isalnum is undefined for negative values and c >> 4
  // must index the digit table from 0 to 15. A slash, 0x2F, becomes "%2F", with the upper-case
  // digits the canonical form needs.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (c == '/' && !encode_slash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 15];
    }
  }
  return out;
}

std::string FormatAmzDate(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, also for times before 1970, so the time of day left after
  // taking off the day is never negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return fmt::Sprintf("%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                      hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string UrlParts::HostHeader() const {
  // The default port is left out, as HTTP clients commonly do in the Host header: https with port
  // 443 gives just the host, while port 8443 gives "host:8443".
  if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
    return host;
  }
  return host + ":" + port;
}

Result<UrlParts> SplitUrl(std::string_view url) {
  UrlParts u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) {
    return {{}, fmt::Errorf("invalid URL %q: no scheme", url)};
  }
  u.scheme = fmt::Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, so that a "/" or "?" inside it cannot be taken for the start of the
  // path or query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  // User information before the last "@" is dropped and does not reach the host or the Host
  // header.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, fmt::Errorf("invalid URL %q", url)};
    // The brackets of an IPv6 address stay in the host, so that HostHeader can add a port to it:
    // "[::1]" and 8080 give "[::1]:8080".
    u.host = fmt::Lower(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {{}, fmt::Errorf("invalid URL %q", url)};
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t pc = authority.rfind(':');
    // Without a colon pc is npos, and substr then takes the whole authority.
    u.host = fmt::Lower(authority.substr(0, pc));
    if (pc != std::string_view::npos) u.port = std::string(authority.substr(pc + 1));
  }
  if (u.host.empty() || u.host == "[]") return {{}, fmt::Errorf("invalid URL %q: no host", url)};
  for (char c : u.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return {{}, fmt::Errorf("invalid URL %q: bad port", url)};
    }
  }
  size_t q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  return {std::move(u), {}};
}

Result<CanonicalForm> Canonicalize(const xnet::Request& req) {
  auto url = SplitUrl(req.url);
  if (url.err) return {{}, url.err};

  // Path: dot segments removed, then every byte outside the unreserved set and "/" escaped once
  // more, so that an already escaped path is escaped twice as the services expect.
  std::string path = UriEncode(RemoveDotSegments(url.value.path), false);

  // Query: each key and value decoded and encoded again in the canonical form, then sorted.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!url.value.query.empty()) {
    std::string_view q = url.value.query;
    size_t start = 0;
    while (start <= q.size()) {
      size_t end = q.find('&', start);
      if (end == std::string_view::npos) end = q.size();
      std::string_view pair = q.substr(start, end - start);
      size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      // Decoding first makes different spellings meet in one form: "a%2fb" and "a/b" both become
      // "a%2Fb" and are not escaped twice. A "+" is not read as a blank and becomes "%2B".
      pairs.emplace_back(UriEncode(PercentDecode(k)), UriEncode(PercentDecode(v)));
      start = end + 1;
    }
    // Sorting comes after encoding because the canonical order is that of the encoded text; equal
    // keys are ordered by value.
    std::sort(pairs.begin(), pairs.end());
  }
  std::string query;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) query += '&';
    query += pairs[i].first + "=" + pairs[i].second;
  }

  // Headers: lower-case names, values trimmed, repeated names joined with ",".
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers.Fields()) {
    std::string lname = fmt::Lower(TrimAll(name));
    if (Unsigned(lname)) continue;
    // try_emplace keeps the first value, and later ones are appended in the order the fields come
    // in.
    auto [it, fresh] = headers.try_emplace(lname, TrimAll(value));
    if (!fresh) it->second += "," + TrimAll(value);
  }
  // The host has to be signed, so when the request does not set it, it is derived from the URL. It
  // must equal the Host header that is sent.
  if (!headers.count("host")) headers["host"] = url.value.HostHeader();

  CanonicalForm out;
  std::string canon_headers;
  // The map iterates in name order, which gives both the header lines and the signed_headers list
  // the sorted order that the signature requires.
  for (const auto& [k, v] : headers) {
    canon_headers += k + ":" + v + "\n";
    if (!out.signed_headers.empty()) out.signed_headers += ';';
    out.signed_headers += k;
  }
  // Each header line already ends in a newline, so the one added after them makes the blank line
  // that separates the headers from the list of names.
  out.request = req.method + "\n" + path + "\n" + query + "\n" + canon_headers + "\n" +
                out.signed_headers + "\n" + Sha256Hex(req.body);
  return {std::move(out), {}};
}

namespace {

// The key derived from the secret for one day, region and service signs every request of that
// day alike, so it is derived once and kept for the process. What it was derived from is kept as
// a digest, not as another copy of the secret.
struct DerivedKey {
  Digest from{};
  std::string key;
};
// One entry is kept, so calls that alternate between two regions or services replace each other's
// key and derive it each time.
Mutex g_key_mu;
DerivedKey g_last_key GUARDED_BY(g_key_mu);

std::string SigningKey(const std::string& secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  // The NUL and the slashes keep the fields apart, so that shifting characters from one field to
  // the next changes the digest. The length is given because a view made from "\0" alone would be
  // empty.
  const Digest from = Sha256({secret, std::string_view("\0", 1), date, "/", region, "/", service});
  {
    MutexLock lock(&g_key_mu);
    // The lock is released before deriving, so two threads may both work out a new key; the same
    // inputs give the same key, and the later store does no harm.
    if (!g_last_key.key.empty() && g_last_key.from == from) return g_last_key.key;
  }
  // Each step's output is the key of the next, in the fixed order date, region, service,
  // "aws4_request"; swapping two steps gives a key the service would not arrive at.
  std::string key = HmacSha256("AWS4" + secret, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  MutexLock lock(&g_key_mu);
  g_last_key = {from, key};
  return key;
}

}  // namespace

Error SignV4(xnet::Request& req, const Credentials& creds, std::string_view region,
             std::string_view service, TimePoint now) {
  const std::string amz_date = FormatAmzDate(now);
  // The first eight characters, YYYYMMDD. Taking the day from the same text keeps the scope in
  // step with X-Amz-Date around midnight.
  const std::string date = amz_date.substr(0, 8);
  // Headers from an earlier signing are removed, so a retried request can be signed again without
  // doubled dates or a stale token.
  req.headers.Del("Authorization");
  req.headers.Del("X-Amz-Date");
  req.headers.Del("X-Amz-Security-Token");
  // The date and token are added before Canonicalize so that the signature covers them. If the URL
  // is then refused, the request is left with these headers and no Authorization.
  req.headers.Add("X-Amz-Date", amz_date);
  if (!creds.SessionToken.empty()) req.headers.Add("X-Amz-Security-Token", creds.SessionToken);

  auto canon = Canonicalize(req);
  if (canon.err) return canon.err;
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canon.value.request);
  // The signature comes back as raw bytes and is written below as 64 lower-case hex digits.
  const std::string sig =
      HmacSha256(SigningKey(creds.SecretAccessKey, date, region, service), to_sign);
  req.headers.Add("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyID + "/" +
                                       scope + ", SignedHeaders=" + canon.value.signed_headers +
                                       ", Signature=" + fmt::HexLower(sig));
  return {};
}

}  // namespace om::aws
