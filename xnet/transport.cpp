#include "xnet/transport.h"

// Asio under C++20 with Boost 1.74 needs <utility> before its headers.
#include <openssl/evp.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/chan/defer.h"
#include "core/textfmt/format.h"
#include "core/textfmt/text.h"
#include "log/log.h"
#include "xnet/dial.h"
#include "xnet/proxy/addr.h"
#include "xnet/proxy/proxy.h"
#include "xnet/reply_body.h"
#include "xnet/timers.h"
#include "xnet/tls.h"

namespace om::xnet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

// What one reply may cost. The peers (the service's JSON replies, AWS's XML pages of at most 16
// instances or 10 parameters, the credential endpoints) send well under 1 MiB; 8 MiB leaves room
// for a service listing many hosts while keeping an endless or hostile reply far from the memory a
// monitoring agent may take. The limit holds for the body as it arrives and, for a gzip reply,
// for what it inflates to.
constexpr std::size_t kMaxReplyBody = 8u << 20;
// The whole reply header, as the platform's HTTP clients take it.
constexpr uint32_t kMaxHeader = 1u << 20;
// Beast keeps a header field's name and value each in at most 65,533 bytes (16-bit offsets) and
// throws for a longer one.
constexpr std::size_t kMaxFieldBytes = 65533;
// Room for each read from the connection. Beast reads as much as the buffer has free, and an
// empty buffer offers 512 bytes: a 100 kB reply then took some 200 reads, each with its own
// deadline check and poll. Reserved per reply, released with it.
constexpr std::size_t kReadRoom = 16 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- Proxy choice --------------------------------------------------------------------------

struct NoProxyIp {
  proxy::IP ip;
  std::string port;
};
struct NoProxyDomain {
  std::string suffix;  // begins with "."
  std::string port;
  bool match_host;  // the bare name matches too
};

}  // namespace

struct ProxySelector::Rules {
  enum class Kind { kNone, kFixed, kEnvironment } kind = Kind::kNone;
  Url fixed;
  // From the environment.
  std::optional<Url> http_proxy, https_proxy;
  Error http_err, https_err;
  bool bypass_all = false;
  std::vector<proxy::IPNet> bypass_networks;
  std::vector<NoProxyIp> bypass_ips;
  std::vector<NoProxyDomain> bypass_domains;

  void ParseNoProxy(std::string_view list);
  bool UseProxy(const Url& target) const;
};

namespace {

// A proxy variable's value; a bare "host:port" means an HTTP proxy.
Result<std::optional<Url>> ParseProxyValue(const std::string& value) {
  if (value.empty()) return {std::nullopt, {}};
  auto [u, err] = ParseUrl(value);
  if (err || u.scheme.empty() || u.host.empty()) {
    auto [with_scheme, err2] = ParseUrl("http://" + value);
    if (!err2) return {std::move(with_scheme), {}};
  }
  if (err) {
    return {std::nullopt, fmt::Errorf("invalid proxy address %q: %v", RedactUrlText(value), err)};
  }
  return {std::move(u), {}};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

void ProxySelector::Rules::ParseNoProxy(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string p = Lower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") {
      bypass_all = true;
      return;
    }
    if (auto net = proxy::ParseCIDR(p)) {
      bypass_networks.push_back(*net);
      continue;
    }
    std::string host = p, port;
    if (auto [hp, err] = proxy::SplitHostPort(p); !err) {
      if (hp.host.empty()) continue;
      host = hp.host;
      port = hp.port;
    }
    if (auto ip = proxy::ParseIP(host)) {
      bypass_ips.push_back({*ip, port});
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    const bool match_host = !host.starts_with('.');
    if (match_host) host.insert(host.begin(), '.');
    bypass_domains.push_back({host, port, match_host});
  }
}

bool ProxySelector::Rules::UseProxy(const Url& target) const {
  const std::string host = Lower(target.host);
  std::string port = target.port;
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  if (host == "localhost") return false;
  const auto ip = proxy::ParseIP(host);
  if (ip && ip->IsLoopback()) return false;
  if (bypass_all) return false;
  if (ip) {
    for (const auto& net : bypass_networks) {
      if (net.Contains(*ip)) return false;
    }
    for (const auto& b : bypass_ips) {
      if (b.ip == *ip && (b.port.empty() || b.port == port)) return false;
    }
  }
  for (const auto& d : bypass_domains) {
    if (host.ends_with(d.suffix) || (d.match_host && host == d.suffix.substr(1))) {
      if (d.port.empty() || d.port == port) return false;
    }
  }
  return true;
}

ProxySelector ProxySelector::None() {
  ProxySelector s;
  s.rules_ = std::make_shared<Rules>();
  return s;
}

ProxySelector ProxySelector::Fixed(Url proxy_url) {
  auto rules = std::make_shared<Rules>();
  rules->kind = Rules::Kind::kFixed;
  rules->fixed = std::move(proxy_url);
  ProxySelector s;
  s.rules_ = std::move(rules);
  return s;
}

ProxySelector ProxySelector::FromEnvironment(const Getenv& getenv) {
  auto any = [&](const char* upper, const char* lower) {
    std::string v = getenv(upper);
    return v.empty() ? getenv(lower) : v;
  };
  auto rules = std::make_shared<Rules>();
  rules->kind = Rules::Kind::kEnvironment;
  std::tie(rules->http_proxy, rules->http_err) = [&] {
    auto r = ParseProxyValue(any("HTTP_PROXY", "http_proxy"));
    return std::make_pair(r.value, r.err);
  }();
  std::tie(rules->https_proxy, rules->https_err) = [&] {
    auto r = ParseProxyValue(any("HTTPS_PROXY", "https_proxy"));
    return std::make_pair(r.value, r.err);
  }();
  rules->ParseNoProxy(any("NO_PROXY", "no_proxy"));
  ProxySelector s;
  s.rules_ = std::move(rules);
  return s;
}

Result<std::optional<Url>> ProxySelector::For(const Url& target) const {
  if (!rules_) return {std::nullopt, {}};
  switch (rules_->kind) {
    case Rules::Kind::kNone:
      return {std::nullopt, {}};
    case Rules::Kind::kFixed:
      if (target.host.starts_with("169.254.")) return {std::nullopt, {}};
      return {rules_->fixed, {}};
    case Rules::Kind::kEnvironment: {
      const bool https = target.scheme == "https";
      const auto& chosen = https ? rules_->https_proxy : rules_->http_proxy;
      const Error& err = https ? rules_->https_err : rules_->http_err;
      if (err) return {std::nullopt, err};
      if (!chosen || !rules_->UseProxy(target)) return {std::nullopt, {}};
      return {chosen, {}};
    }
  }
  return {std::nullopt, {}};
}

namespace {

// ---- One request's watch: the time limits that end it by closing its connection -------------

enum class Fired { kNone, kOverall, kHandshake, kHeaders, kConnect };

class Watch {
 public:
  // The connection a firing limit closes; null when there is none. Closed at once when a limit
  // has already fired.
  void Register(proxy::Conn* c) {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = c;
    if (c && fired_ != Fired::kNone) Abort(c);
  }
  void Arm(Fired phase) {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = phase;
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = Fired::kNone;
  }
  // A phase limit: ends the request when that phase is still running.
  void FirePhase(Fired phase) {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ || fired_ != Fired::kNone || armed_ != phase) return;
    fired_ = phase;
    if (conn_) Abort(conn_);
  }
  // The overall limit, in two steps so that the cancellation can be logged around the close.
  bool ClaimOverall() {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_ || fired_ != Fired::kNone) return false;
    fired_ = Fired::kOverall;
    return true;
  }
  void CloseConn() {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_) Abort(conn_);
  }
  // The overall limit's cancellation has begun: its first line is written and the connection,
  // if any, closed. The request thread waits for this before it writes the closing line, which
  // only it can write truthfully, once the request has really ended (a dial or a name lookup
  // under way ends by the deadline, not by the close).
  void CancelStarted(Clock::time_point at) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancel_started_ = at;
    }
    cancel_cv_.notify_all();
  }
  Clock::time_point WaitCancelStarted() {
    std::unique_lock<std::mutex> lock(mu_);
    cancel_cv_.wait(lock, [this] { return cancel_started_.has_value(); });
    return *cancel_started_;
  }
  void SetReadingBody() {
    std::lock_guard<std::mutex> lock(mu_);
    reading_body_ = true;
  }
  bool reading_body() {
    std::lock_guard<std::mutex> lock(mu_);
    return reading_body_;
  }
  Fired fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  // Ends the watch: nothing fires any more.
  Fired Finish() {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    conn_ = nullptr;
    return fired_;
  }

 private:
  // Ends the request under way by closing its connection: its own read or write then fails and
  // the limit is reported from there, so the close's own error has nothing to add.
  static void Abort(proxy::Conn* c) { (void)c->Close(); }

  std::mutex mu_;
  proxy::Conn* conn_ = nullptr;
  Fired armed_ = Fired::kNone;
  Fired fired_ = Fired::kNone;
  bool done_ = false;
  bool reading_body_ = false;
  std::optional<Clock::time_point> cancel_started_;
  std::condition_variable cancel_cv_;
};

void LogCancelStart(const std::string& uri) { log::Warnf("Cancelling request with uri %q", uri); }
void LogCancelEnd(const std::string& uri, Clock::time_point start) {
  log::Warnf("Request with uri %q successfully cancelled after %v", uri, Clock::now() - start);
}

// Arms a phase limit for the life of the object.
class PhaseLimit {
 public:
  PhaseLimit(const std::shared_ptr<Watch>& watch, Fired phase, Duration limit) : watch_(watch) {
    if (limit <= Duration::zero()) return;
    watch->Arm(phase);
    id_ = Timers::Shared().AfterFunc(limit, [watch, phase] { watch->FirePhase(phase); });
  }
  ~PhaseLimit() {
    if (id_ == 0) return;
    Timers::Shared().Stop(id_);
    watch_->Disarm();
  }
  PhaseLimit(const PhaseLimit&) = delete;
  PhaseLimit& operator=(const PhaseLimit&) = delete;

 private:
  std::shared_ptr<Watch> watch_;
  Timers::Id id_ = 0;
};

// ---- Beast over our connections -------------------------------------------------------------

// A synchronous stream for Beast over a Conn. The connection's own error is kept so that it,
// not a generic code, reaches the caller.
class ConnStream {
 public:
  explicit ConnStream(proxy::Conn* c) : conn_(c) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = conn_->Read(b.data(), b.size());
      bytes_read_ += r.value;
      if (r.err) {
        if (r.err.Is(proxy::ErrEOF())) {
          ec = asio::error::eof;
        } else {
          err_ = r.err;
          ec = asio::error::connection_aborted;
        }
        return 0;
      }
      return r.value;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Header and body go out in one write, so that a small request leaves in one segment.
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    const std::size_t size = asio::buffer_size(buffers);
    if (size == 0) return 0;
    std::string joined(size, '\0');
    asio::buffer_copy(asio::buffer(joined), buffers);
    auto r = conn_->Write(joined.data(), joined.size());
    bytes_written_ += r.value;
    if (r.err) {
      err_ = r.err;
      ec = asio::error::connection_aborted;
    }
    return r.value;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The error behind a failed Beast operation.
  Error ErrorFor(const boost::system::error_code& ec) const {
    if (err_) return err_;
    if (ec == http::error::end_of_stream) return proxy::ErrEOF();
    if (ec == http::error::partial_message) return Error::New("unexpected EOF");
    if (ec == http::error::body_limit) {
      return fmt::Errorf("reply body too large: more than %d bytes", kMaxReplyBody);
    }
    if (ec == http::error::header_limit) return Error::New("reply header too large");
    return Error::New("malformed HTTP response: " + ec.message());
  }

  std::size_t bytes_read() const { return bytes_read_; }
  bool failed() const { return static_cast<bool>(err_); }
  std::size_t bytes_written() const { return bytes_written_; }

 private:
  proxy::Conn* conn_;
  Error err_;
  std::size_t bytes_read_ = 0;
  std::size_t bytes_written_ = 0;
};

std::string MethodOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out = Lower(method);
  out[0] = method[0];
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string HostHeader(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) h += ":" + u.port;
  return h;
}

std::string BasicAuth(const Url& proxy_url) {
  const std::string plain = proxy_url.Username() + ":" + proxy_url.Password().value_or("");
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Methods that only read, which may be sent twice without harm.
bool ReadOnlyMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

bool IsSocksScheme(std::string_view s) { return s == "socks5" || s == "socks" || s == "socks5h"; }

// Beast's Body concept over a ReplySink: the parser hands each piece of the body to the sink,
// which may refuse it (the read then fails and the sink says why).
struct ReplyBody {
  using value_type = ReplySink;

  class reader {
   public:
    // Made with the parser, before the header is read; the header is looked at in init.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& h, value_type& sink)
        : content_encoding_([&h] { return h[http::field::content_encoding]; }), sink_(sink) {}

    void init(const boost::optional<std::uint64_t>& content_length, boost::system::error_code& ec) {
      std::optional<uint64_t> length;
      if (content_length) length = *content_length;
      const beast::string_view encoding = content_encoding_();
      Done(sink_.Begin(length, std::string_view(encoding.data(), encoding.size())), ec);
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer b = *it;
        if (!Done(sink_.Put({static_cast<const char*>(b.data()), b.size()}), ec)) return n;
        n += b.size();
      }
      return n;
    }
    void finish(boost::system::error_code& ec) { Done(sink_.End(), ec); }

   private:
    static bool Done(bool ok, boost::system::error_code& ec) {
      ec = ok ? boost::system::error_code() : http::error::body_limit;
      return ok;
    }

    std::function<beast::string_view()> content_encoding_;
    value_type& sink_;
  };
};

// Runs one Beast step over a peer's bytes. Beast's header container throws std::length_error for
// a field longer than kMaxFieldBytes and an allocation may fail on a peer's sizes; neither may end
// the process, so each becomes the error of this request (whose connection is then dropped).
template <class Step>
Error CatchBeast(std::string_view what, Step&& step) {
  try {
    step();
    return {};
  } catch (const std::length_error&) {
    return fmt::Errorf("net/http: %s has a header field longer than %d bytes", what,
                       kMaxFieldBytes);
  } catch (const std::bad_alloc&) {
    return fmt::Errorf("net/http: out of memory on %s", what);
  } catch (const std::exception& e) {
    return fmt::Errorf("net/http: %s: %s", what, e.what());
  }
}

}  // namespace

// ---- The transport --------------------------------------------------------------------------

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  struct Idle {
    ConnPtr conn;
    Timers::Id timer = 0;
    uint64_t id = 0;
  };

  Options opt;
  std::shared_ptr<TlsConfig> tls;
  mutable std::mutex mu;
  std::map<std::string, std::deque<Idle>> idle;
  uint64_t next_idle_id = 1;

  ~Impl() {
    for (auto& [key, list] : idle) {
      for (auto& entry : list) Timers::Shared().Stop(entry.timer);
    }
  }

  ConnPtr TakeIdle(const std::string& key) {
    std::vector<ConnPtr> stale;  // closed outside the lock
    ConnPtr found;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = idle.find(key);
      while (it != idle.end() && !it->second.empty() && !found) {
        Idle entry = std::move(it->second.back());
        it->second.pop_back();
        Timers::Shared().Stop(entry.timer);
        // Data or the end of the stream on an idle connection: the peer closed it or broke the
        // protocol; either way it cannot carry another request.
        if (entry.conn->Readable()) {
          stale.push_back(std::move(entry.conn));
        } else {
          found = std::move(entry.conn);
        }
      }
      if (it != idle.end() && it->second.empty()) idle.erase(it);
    }
    return found;
  }

  void PutIdle(const std::string& key, ConnPtr conn) {
    std::lock_guard<std::mutex> lock(mu);
    auto& list = idle[key];
    if (static_cast<int>(list.size()) >= opt.max_idle_per_destination) return;  // conn closes
    const uint64_t id = next_idle_id++;
    std::weak_ptr<Impl> weak = weak_from_this();
    const Timers::Id timer = Timers::Shared().AfterFunc(opt.idle_conn_timeout, [weak, key, id] {
      if (auto self = weak.lock()) self->DropIdle(key, id);
    });
    list.push_back(Idle{std::move(conn), timer, id});
  }

  void DropIdle(const std::string& key, uint64_t id) {
    ConnPtr dropped;
    std::lock_guard<std::mutex> lock(mu);
    auto it = idle.find(key);
    if (it == idle.end()) return;
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id == id) {
        dropped = std::move(e->conn);
        list.erase(e);
        break;
      }
    }
    if (list.empty()) idle.erase(it);
  }

  Result<ConnPtr> DialVia(const Context& ctx, const std::string& address) {
    if (opt.dialer) return opt.dialer->DialContext(ctx, "tcp", address);
    return Dial(&ctx, "tcp", address, opt.dial_timeout, opt.rw_timeout);
  }

  Result<ConnPtr> Handshake(ConnPtr conn, const std::string& server_name,
                            const std::shared_ptr<Watch>& watch) {
    auto [tls_conn, err] = tls->NewConn(std::move(conn), server_name);
    if (err) return {nullptr, err};
    watch->Register(tls_conn.get());
    Error hs_err;
    {
      PhaseLimit limit(watch, Fired::kHandshake, opt.tls_handshake_timeout);
      hs_err = tls_conn->Handshake();
    }
    watch->Register(nullptr);
    if (hs_err) {
      if (watch->fired() == Fired::kHandshake)
        hs_err = Error::New("net/http: TLS handshake timeout");
      return {nullptr, hs_err};
    }
    return {std::move(tls_conn), {}};
  }

  // Asks an HTTP proxy for a tunnel to the target.
  Error Connect(proxy::Conn& conn, const Url& target, const Url& proxy_url,
                const std::shared_ptr<Watch>& watch, bool has_deadline) {
    http::request<http::empty_body> req{http::verb::connect, target.HostPort(), 11};
    if (Error e = CatchBeast("the CONNECT request", [&] {
          req.set(http::field::host, target.HostPort());
          if (!proxy_url.userinfo.empty())
            req.set(http::field::proxy_authorization, BasicAuth(proxy_url));
        })) {
      return e;
    }
    watch->Register(&conn);
    Defer unregister([&] { watch->Register(nullptr); });
    // Without an overall limit a silent proxy could hold the request for ever.
    PhaseLimit limit(watch, Fired::kConnect,
                     has_deadline ? Duration::zero() : Duration(std::chrono::minutes(1)));
    ConnStream stream(&conn);
    boost::system::error_code ec;
    http::write(stream, req, ec);
    if (ec) return stream.ErrorFor(ec);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a reply to CONNECT has no body
    parser.header_limit(kMaxHeader);
    if (Error e = CatchBeast("the proxy's reply",
                             [&] { http::read_header(stream, buffer, parser, ec); })) {
      return e;
    }
    if (ec) {
      if (watch->fired() == Fired::kConnect) return Error::New("proxy CONNECT timeout");
      return stream.ErrorFor(ec);
    }
    const auto& res = parser.get();
    if (res.result_int() != 200) {
      return fmt::Errorf("proxy refused CONNECT to %s: %d %s", target.HostPort(), res.result_int(),
                         std::string(res.reason()));
    }
    if (buffer.size() != 0) return Error::New("proxy sent data before the tunnel was set up");
    return {};
  }

  Result<ConnPtr> NewConn(const Url& target, const std::optional<Url>& proxy_url,
                          const Context& ctx, const std::shared_ptr<Watch>& watch) {
    const bool https = target.scheme == "https";
    ConnPtr conn;
    if (!proxy_url) {
      auto r = DialVia(ctx, target.HostPort());
      if (r.err) return r;
      conn = std::move(r.value);
    } else if (IsSocksScheme(proxy_url->scheme)) {
      Url pu = *proxy_url;
      auto [socks, err] = proxy::FromURL(&pu, opt.dialer ? opt.dialer : proxy::DirectDialer());
      if (err) return {nullptr, err.Wrap("proxyconnect: ")};
      auto r = socks->DialContext(ctx, "tcp", target.HostPort());
      if (r.err) return {nullptr, r.err.Wrap("socks connect tcp: ")};
      conn = std::move(r.value);
    } else if (proxy_url->scheme == "http" || proxy_url->scheme == "https") {
      auto r = DialVia(ctx, proxy_url->HostPort());
      if (r.err) return {nullptr, r.err.Wrap("proxyconnect tcp: ")};
      conn = std::move(r.value);
      if (proxy_url->scheme == "https") {
        auto t = Handshake(std::move(conn), proxy_url->host, watch);
        if (t.err) return {nullptr, t.err.Wrap("proxyconnect tcp: ")};
        conn = std::move(t.value);
      }
      if (https) {
        if (Error e = Connect(*conn, target, *proxy_url, watch, ctx.deadline.has_value())) {
          return {nullptr, e};
        }
      }
    } else {
      return {nullptr, Error::New("proxyconnect: unsupported proxy scheme " +
                                  fmt::Quote(proxy_url->scheme))};
    }
    if (https) return Handshake(std::move(conn), target.host, watch);
    return {std::move(conn), {}};
  }

  Result<Response> Exchange(const Request& req, const std::string& method, const Url& url,
                            const std::optional<Url>& proxy_url, const Context& ctx,
                            const std::shared_ptr<Watch>& watch) {
    const std::string key =
        url.scheme + "|" + url.HostPort() + "|" + (proxy_url ? proxy_url->String() : "");

    if (ConnPtr idle = TakeIdle(key)) {
      bool closed_by_peer = false;
      auto result =
          ExchangeOn(std::move(idle), key, req, method, url, proxy_url, watch, &closed_by_peer);
      // A kept-alive connection the peer closed just as the request went out: the request goes
      // once more on a new connection when it is safe to repeat (nothing of it was sent, or it
      // is a request that only reads).
      if (!closed_by_peer) return result;
    }
    auto r = NewConn(url, proxy_url, ctx, watch);
    if (r.err) return {{}, r.err};
    return ExchangeOn(std::move(r.value), key, req, method, url, proxy_url, watch, nullptr);
  }

  // One request and its reply on `conn`. `closed_by_peer` (for a reused connection) is set when
  // the request failed because the connection had ended before any byte of a reply came, and
  // the request may be sent again.
  Result<Response> ExchangeOn(ConnPtr conn, const std::string& key, const Request& req,
                              const std::string& method, const Url& url,
                              const std::optional<Url>& proxy_url,
                              const std::shared_ptr<Watch>& watch, bool* closed_by_peer) {
    const bool https = url.scheme == "https";
    const bool absolute_form = proxy_url && !https && !IsSocksScheme(proxy_url->scheme);
    watch->Register(conn.get());
    Defer unregister([&] { watch->Register(nullptr); });  // before the connection goes

    // The body is sent from the caller's string, not copied into the message.
    http::request<http::span_body<const char>> msg;
    const bool added_gzip = !req.headers.Has("Accept-Encoding") && method != "HEAD";
    if (Error e = CatchBeast("the request", [&] {
          msg.version(11);
          msg.method_string(method);
          msg.target(absolute_form ? url.scheme + "://" + HostHeader(url) + url.RequestUri()
                                   : url.RequestUri());
          for (const auto& [name, value] : req.headers.Fields()) msg.insert(name, value);
          if (!req.headers.Has("Host")) msg.set(http::field::host, HostHeader(url));
          if (added_gzip) msg.set(http::field::accept_encoding, "gzip");
          if (absolute_form && !proxy_url->userinfo.empty() &&
              !req.headers.Has("Proxy-Authorization")) {
            msg.set(http::field::proxy_authorization, BasicAuth(*proxy_url));
          }
          msg.body() = {req.body.data(), req.body.size()};
          if (!req.body.empty() || (method != "GET" && method != "HEAD")) {
            msg.content_length(req.body.size());
          }
        })) {
      return {{}, e};
    }

    ConnStream stream(conn.get());
    auto repeatable = [&] {
      if (closed_by_peer && watch->fired() == Fired::kNone && stream.bytes_read() == 0 &&
          (stream.bytes_written() == 0 || ReadOnlyMethod(method))) {
        *closed_by_peer = true;
      }
    };
    boost::system::error_code ec;
    http::write(stream, msg, ec);
    if (ec) {
      repeatable();
      return {{}, stream.ErrorFor(ec)};
    }

    beast::flat_buffer buffer;
    buffer.reserve(kReadRoom);
    std::optional<http::response_parser<ReplyBody>> parser;
    Error thrown;
    {
      PhaseLimit limit(watch, Fired::kHeaders, opt.response_header_timeout);
      for (;;) {
        parser.emplace();
        parser->header_limit(kMaxHeader);
        parser->body_limit(kMaxReplyBody);
        parser->get().body().limit = kMaxReplyBody;
        parser->get().body().inflate_gzip = added_gzip;
        if (method == "HEAD") parser->skip(true);
        thrown = CatchBeast("the reply", [&] { http::read_header(stream, buffer, *parser, ec); });
        if (thrown || ec) break;
        const unsigned code = parser->get().result_int();
        if (code >= 100 && code < 200 && code != 101) continue;  // interim; the reply follows
        break;
      }
    }
    if (thrown) return {{}, thrown};
    if (ec) {
      if (watch->fired() == Fired::kHeaders) {
        return {{}, Error::New("net/http: timeout awaiting response headers")};
      }
      repeatable();
      return {{}, stream.ErrorFor(ec)};
    }
    watch->SetReadingBody();
    if (!parser->is_done()) {
      // Trailer fields of a chunked body go into the same header container.
      if (Error e = CatchBeast("the reply", [&] { http::read(stream, buffer, *parser, ec); })) {
        return {{}, e};
      }
      if (ec) {
        // A refused body names its own reason, unless the connection failed first (a limit of
        // the request closed it).
        const Error& refused = parser->get().body().err();
        if (refused && !stream.failed()) return {{}, refused};
        return {{}, stream.ErrorFor(ec)};
      }
    }

    auto& res = parser->get();
    Response out;
    out.status_code = static_cast<int>(res.result_int());
    out.status = std::to_string(out.status_code);
    if (!res.reason().empty()) out.status += " " + std::string(res.reason());
    for (const auto& field : res) {
      out.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(res.body().data());

    const int code = out.status_code;
    if (method == "HEAD") {
      auto [n, err] = fmt::ParseDecimalInt(out.headers.Get("Content-Length"));
      out.content_length = err || n < 0 ? -1 : n;
    } else if (code / 100 == 1 || code == 204 || code == 304) {
      out.content_length = 0;
    } else if (res.chunked()) {
      out.content_length = -1;
    } else if (auto n = parser->content_length()) {
      out.content_length = static_cast<int64_t>(*n);
    } else {
      out.content_length = -1;
    }

    const bool reusable = res.keep_alive() && !parser->need_eof() && buffer.size() == 0 &&
                          code != 101 && Lower(req.headers.Get("Connection")) != "close";

    // Inflated on the way in (an empty body, which has nothing to inflate, included).
    if (added_gzip && Lower(out.headers.Get("Content-Encoding")) == "gzip") {
      out.headers.Del("Content-Encoding");
      out.headers.Del("Content-Length");
      out.content_length = -1;
    }

    unregister.Cancel();
    watch->Register(nullptr);
    if (reusable && watch->fired() == Fired::kNone) PutIdle(key, std::move(conn));
    return {std::move(out), {}};
  }

  Result<Response> RoundTrip(const Request& req, Duration timeout) {
    const auto start = Clock::now();
    const std::string method = req.method.empty() ? "GET" : req.method;
    const Result<Url> parsed = ParseUrl(req.url);
    if (parsed.err) return {{}, parsed.err};
    const Url& url = parsed.value;
    auto fail = [&](const Error& e) -> Result<Response> {
      return {{}, fmt::Errorf("%s %q: %s", MethodOp(method), url.Redacted(), e.message())};
    };
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(fmt::Errorf("unsupported protocol scheme %q", url.scheme));
    }
    if (url.host.empty()) return fail(Error::New("http: no Host in request URL"));
    if (!IsToken(method)) return fail(fmt::Errorf("net/http: invalid method %q", method));
    for (const auto& [name, value] : req.headers.Fields()) {
      if (!IsToken(name)) return fail(fmt::Errorf("net/http: invalid header field name %q", name));
      if (!ValidFieldValue(value)) {
        return fail(fmt::Errorf("net/http: invalid header field value for %q", name));
      }
      // Only the name and the size: the value may be a credential.
      if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
        return fail(fmt::Errorf("net/http: header field %q too long to send (%d bytes, at most %d)",
                                name.size() > kMaxFieldBytes ? name.substr(0, 32) + "..." : name,
                                std::max(name.size(), value.size()), kMaxFieldBytes));
      }
    }
    auto [proxy_url, proxy_err] = opt.proxy.For(url);
    if (proxy_err) return fail(proxy_err);

    auto watch = std::make_shared<Watch>();
    Context ctx;
    Timers::Id overall = 0;
    const std::string uri = url.RequestUri();
    if (timeout > Duration::zero()) {
      ctx.deadline = start + timeout;
      overall = Timers::Shared().AfterFunc(timeout, [watch, uri] {
        if (!watch->ClaimOverall()) return;
        const auto at = Clock::now();
        LogCancelStart(uri);
        watch->CloseConn();
        watch->CancelStarted(at);
      });
    }
    auto result = Exchange(req, method, url, proxy_url, ctx, watch);
    if (overall) Timers::Shared().Stop(overall);
    const Fired fired = watch->Finish();
    // The request has ended here; only now may its cancellation be called done.
    if (fired == Fired::kOverall) LogCancelEnd(uri, watch->WaitCancelStarted());
    bool timed_out = fired == Fired::kOverall;
    if (!timed_out && result.err && ctx.deadline && Clock::now() >= *ctx.deadline) {
      // The deadline ended the request (a dial or name lookup bounded by it) before its timer
      // could run.
      const auto at = Clock::now();
      LogCancelStart(uri);
      LogCancelEnd(uri, at);
      timed_out = true;
    }
    if (timed_out && (result.err || fired == Fired::kOverall)) {
      if (!result.err) return result;  // the whole reply had arrived
      return fail(fmt::Errorf("request timeout after %v (Client.Timeout exceeded while %s)",
                              timeout,
                              watch->reading_body() ? "reading body" : "awaiting headers"));
    }
    if (result.err) return fail(result.err);
    return result;
  }
};

Transport::Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

Result<std::shared_ptr<Transport>> Transport::New(Options options) {
  auto [tls, err] = TlsConfig::New(options.skip_certs);
  if (err) return {nullptr, err};
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  impl->tls = std::move(tls);
  return {std::shared_ptr<Transport>(new Transport(std::move(impl))), {}};
}

Result<Response> Transport::RoundTrip(const Request& req, Duration timeout) {
  return impl_->RoundTrip(req, timeout);
}

TlsConfig& Transport::tls() const { return *impl_->tls; }

std::size_t Transport::IdleConns() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

namespace {
struct DefaultState {
  std::mutex mu;
  std::shared_ptr<Transport> transport;
};
DefaultState& Default() {
  static DefaultState* state = new DefaultState();
  return *state;
}
}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  auto& d = Default();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.transport) {
    auto [t, err] = Transport::New(Transport::Options{});
    if (err) log::Fatalln("cannot set up the HTTP transport:", err);
    d.transport = std::move(t);
  }
  return d.transport;
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  auto& d = Default();
  std::lock_guard<std::mutex> lock(d.mu);
  d.transport = std::move(t);
}

}  // namespace om::xnet
