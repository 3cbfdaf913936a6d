// The request core of the service client: URL and headers, gzip JSON bodies, the overall limit,
// status and redirect checks, JSON decoding, traffic counting and the read-only mode.
#include "api-client/client.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include "core/jsonread/depth.h"
#include "core/jsonwrite/write.h"
#include "core/textfmt/format.h"
#include "log/log.h"
#include "xnet/gzip.h"
#include "xnet/method_word.h"
#include "xnet/transport.h"
#include "xnet/url.h"

namespace om::api {

namespace {

Mutex g_base_mu;  // constant-initialised: usable before main
std::string& BaseValue() REQUIRES(g_base_mu) {
  static std::string url = kDefaultBaseURL;
  return url;
}

// Every client ever created; clients are never removed.
struct Registry {
  Mutex mu;
  std::vector<std::shared_ptr<Client>> clients GUARDED_BY(mu);
};
Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: clients live until the process ends
  return *r;
}

// The counting key of a path: its first segment ("/hosts/7/tags" -> "hosts", a query in that
// segment included), "_" when there is none.
std::string ResourceKey(const std::string& path) {
  if (path.size() > 1 && path[0] == '/') {
    const std::size_t end = path.find('/', 1);
    std::string key = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    if (!key.empty()) return key;
  }
  return "_";
}

bool IsFollowableRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The first 50 bytes of a payload with unprintable bytes shown as '.'.
std::string PayloadExcerpt(const std::string& body) {
  std::string out = body.substr(0, 50);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 32 || b > 126) c = '.';
  }
  return out;
}

class LogLogger : public Logger {
 public:
  void Warnf(const std::string& message) override;
};

}  // namespace

void SetBaseURL(std::string url) {
  MutexLock lock(&g_base_mu);
  BaseValue() = std::move(url);
}

std::string BaseURL() {
  MutexLock lock(&g_base_mu);
  return BaseValue();
}

std::string buildQueryString(const std::map<std::string, std::string>* params) {
  if (params == nullptr || params->empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [key, value] : *params) {
    if (!first) out += '&';
    first = false;
    out += xnet::QueryEscape(key);
    out += '=';
    out += xnet::QueryEscape(value);
  }
  return out;
}

Error DecodeJSON(std::string_view body, bool length_declared, const Client::Decoder& decode) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    // Nothing to read: an error only when the reply promised a body.
    return length_declared ? Error::New("EOF") : Error();
  }
  nlohmann::json value;
  try {
    jsonread::CheckDepth(body);
    // The first JSON value; anything after it is left unread (not strict), as a stream read
    // would, but straight from the bytes: a stream copies the body and hands the reader one
    // character at a time through its buffer.
    auto input = nlohmann::detail::input_adapter(body.begin(), body.end());
    nlohmann::detail::parser<nlohmann::json, decltype(input)>(std::move(input))
        .parse(/*strict=*/false, value);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  try {
    return decode(value);
  } catch (const DecodeError& e) {
    return Error::New(e.what());
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

void LogLogger::Warnf(const std::string& message) { log::Warnf("%s", message); }

std::shared_ptr<Logger> NewLogLogger() { return std::make_shared<LogLogger>(); }

Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = "application/json";
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = fmt::Sprintf("Bearer %s", token_);
  Headers["User-Agent"] = kUserAgent;
  transport_ = [](const xnet::Request& req, xnet::Duration timeout) {
    return xnet::Do(req, timeout);
  };
}

std::shared_ptr<Client> Client::NewClient(const std::string& token) {
  std::shared_ptr<Client> client(new Client(token));
  Registry& r = TheRegistry();
  MutexLock lock(&r.mu);
  r.clients.push_back(client);
  return client;
}

void Client::SetReadOnly(bool read_only) { read_only_ = read_only; }
void Client::SetCompressionLevel(int level) { compression_level_ = level; }
void Client::SetLogger(std::shared_ptr<Logger> log) { log_ = std::move(log); }
void Client::SetTransport(Transport transport) { transport_ = std::move(transport); }

Stats Client::GetStats() const {
  MutexLock lock(&stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_by_key = bytes_sent_;
  for (const auto& [key, n] : bytes_sent_) s.bytes += n;
  return s;
}

Stats GetStats() {
  Registry& r = TheRegistry();
  MutexLock lock(&r.mu);
  Stats total;
  for (const auto& client : r.clients) {
    const Stats s = client->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [key, n] : s.bytes_by_key) total.bytes_by_key[key] += n;
  }
  return total;
}

om::Result<std::optional<ApiResponse>> Client::makeRequest(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>* params, const Body& body, nlohmann::json* target) {
  Decoder decode;
  if (target != nullptr) {
    decode = [target](const nlohmann::json& value) {
      *target = value;
      return Error();
    };
  }
  return makeRequest(method, path, params, body, decode);
}

om::Result<std::optional<ApiResponse>> Client::makeRequest(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>* params, const Body& body, const Decoder& decode) {
  // Read-only mode mutes every write and answers it here.
  if (read_only_ && method != "GET" && method != "HEAD") {
    ApiResponse muted;
    muted.http.status_code = 200;
    muted.http.status = "200 OK";
    muted.http.content_length = 0;
    return {std::move(muted), {}};
  }

  // The body: JSON text, gzip-compressed while compression is on.
  std::string payload;
  std::string content_encoding;
  if (body) {
    // A body holding a NaN or an infinity is refused before anything is sent.
    auto written = jsonwrite::Write(*body);
    if (written.err) return {std::nullopt, written.err};
    payload = std::move(written.value);
    if (gzip_enabled_) {
      auto packed = xnet::Gzip(payload, compression_level_);
      if (packed.err) return {std::nullopt, packed.err};
      payload = std::move(packed.value);
      content_encoding = "gzip";
    }
  }
  const int64_t body_len = static_cast<int64_t>(payload.size());

  xnet::Request req;
  req.method = method;
  req.url = fmt::Sprintf("%s/%s%s%s", BaseURL(), kAPIVersion, path, buildQueryString(params));
  if (auto parsed = xnet::ParseUrl(req.url); parsed.err) return {std::nullopt, parsed.err};
  for (const auto& [name, value] : Headers) req.headers.Set(name, value);
  req.headers.Set("Content-Type", "application/json");
  if (!content_encoding.empty()) req.headers.Set("Content-Encoding", content_encoding);
  req.body = std::move(payload);

  auto reply = transport_(req, std::chrono::duration_cast<xnet::Duration>(kRequestTimeout));

  std::optional<ApiResponse> resp;
  Error err = reply.err;
  bool body_available = false;  // false once the reply body is gone (a refused redirect)
  if (!err) {
    if (reply.value.status_code == 0) {
      err = Error::New("HTTP nil response");
    } else {
      resp = ApiResponse{std::move(reply.value)};
      body_available = true;
      const std::string location = resp->http.headers.Get("Location");
      if (IsFollowableRedirect(resp->http.status_code) && !location.empty()) {
        // Redirects are never followed; the reply goes back with the error, its body unread.
        // The error ends up in log lines: a password in the location is not shown.
        err = fmt::Errorf("%s %q: %s", xnet::MethodWord(method), xnet::RedactUrlText(location),
                          "api-client does not follow HTTP redirects");
        body_available = false;
      } else if (resp->http.status_code > 299) {
        err = fmt::Errorf("HTTP Status Code: %s [sending %d bytes]", resp->http.status, body_len);
      }
    }
  }

  bool decoded = false;
  if (resp && body_available && decode && resp->http.content_length != 0 && method != "HEAD") {
    decoded = true;
    Error derr = DecodeJSON(resp->http.body, resp->http.content_length > 0, decode);
    if (derr && !err) err = derr;
  }

  {
    MutexLock lock(&stats_mu_);
    ++request_count_;
    if (body_len != 0) bytes_sent_[ResourceKey(path)] += static_cast<uint64_t>(body_len);
  }

  if (resp && body_available && !err && !decoded && log_ && !resp->http.body.empty()) {
    log_->Warnf(fmt::Sprintf("%s %s unexpected payload[%d] %q", method, path,
                             resp->http.body.size(), PayloadExcerpt(resp->http.body)));
  }
  return {std::move(resp), err};
}

}  // namespace om::api
