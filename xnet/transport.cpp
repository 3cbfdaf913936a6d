/*
 * Carries out HTTP requests over pooled connections. RoundTrip checks the request, picks a proxy
 * and arms the overall timer; Exchange takes an idle connection or has NewConn open one;
 * ExchangeOn writes the request, reads the reply and may pool the connection again. The pool is
 * shared between threads under Impl::mu, while a Watch belongs to one request and ties it to its
 * timers. The connection in use is registered there so that a limit can close it and end a blocked
 * read or write, and it must be unregistered before it is destroyed or pooled.
 */
#include "xnet/transport.h"

// Asio under C++20 with Boost 1.74 needs <utility> before its headers.
#include <openssl/evp.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/chan/defer.h"
#include "core/sync/mutex.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "core/textfmt/parse_int.h"
#include "core/textfmt/quote.h"
#include "log/log.h"
#include "xnet/conn_stream.h"
#include "xnet/dial.h"
#include "xnet/method_word.h"
#include "xnet/proxy/proxy.h"
#include "xnet/timers.h"
#include "xnet/tls.h"
#include "xnet/watch.h"

namespace om::xnet {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using internal::CatchBeast;
using internal::Clock;
using internal::ConnStream;
using internal::Fired;
using internal::kMaxFieldBytes;
using internal::kMaxReplyBody;
using internal::PhaseLimit;
using internal::ReplyBody;
using internal::Watch;

// The whole reply header, as the platform's HTTP clients take it.
constexpr uint32_t kMaxHeader = 1u << 20;
// Room for each read from the connection. Beast reads as much as the buffer has free, and an
// empty buffer offers 512 bytes: a 100 kB reply then took some 200 reads, each with its own
// deadline check and poll. Reserved per reply, released with it.
constexpr std::size_t kReadRoom = 16 * 1024;

// The timer callback in RoundTrip logs this line before it closes the connection; LogCancelEnd
// follows from the requesting thread. Both take the same uri, so the two lines can be matched in
// the log.
void LogCancelStart(const std::string& uri) { log::Warnf("Cancelling request with uri %q", uri); }
void LogCancelEnd(const std::string& uri, Clock::time_point start) {
  log::Warnf("Request with uri %q successfully cancelled after %v", uri, Clock::now() - start);
}

// Accepts the characters HTTP allows in a method or field name, so "X-Trace" passes while "X
// Trace" and the empty string fail. The loop variable is unsigned because std::isalnum is
// undefined for negative values.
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

// Refuses control characters other than tab. A CR or LF inside a value would end the field line
// and turn the rest into further header lines. Bytes from 0x80 up pass, and so does an empty
// value.
bool ValidFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the port:
// host "::1" with port "8080" gives "[::1]:8080". A URL without a port gives the bare host.
std::string HostHeader(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  if (!u.port.empty()) h += ":" + u.port;
  return h;
}

// A proxy URL without a password still yields the colon, as Basic credentials require.
std::string BasicAuth(const Url& proxy_url) {
  const std::string plain = proxy_url.Username() + ":" + proxy_url.Password().value_or("");
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the extra byte. For "a:bc", 4 bytes, that is 4 * ((4 + 2) / 3) + 1 = 9; the call returns
  // 8 and the resize drops the NUL.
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

// Decides two things: NewConn reaches the target through proxy::FromURL, and ExchangeOn sends a
// plain path as the request target, since a SOCKS proxy does not read the HTTP request.
bool IsSocksScheme(std::string_view s) { return s == "socks5" || s == "socks" || s == "socks5h"; }

}  // namespace

// ---- The transport --------------------------------------------------------------------------

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  struct Idle {
    ConnPtr conn;
    Timers::Id timer = 0;
    // Names the entry for its expiry callback. It is drawn before the timer is started, because
    // the callback has to capture it while the timer's own id does not exist yet.
    uint64_t id = 0;
  };

  Options opt;
  std::shared_ptr<TlsConfig> tls;
  mutable Mutex mu;
  // Keyed by the string Exchange builds. New entries go to the back and TakeIdle takes from the
  // back, so the most recently used connection is reused first and the older ones are left to
  // expire.
  std::map<std::string, std::deque<Idle>> idle GUARDED_BY(mu);
  uint64_t next_idle_id GUARDED_BY(mu) = 1;

  // Needs no lock: the last owner is gone, and expiry callbacks hold a weak pointer that no longer
  // locks.
  ~Impl() {
    for (auto& [key, list] : idle) {
      for (auto& entry : list) Timers::Shared().Stop(entry.timer);
    }
  }

  // Returns null when nothing usable is pooled under the key. Entries found stale on the way are
  // removed as well, so one call can empty the list.
  ConnPtr TakeIdle(const std::string& key) {
    std::vector<ConnPtr> stale;  // closed outside the lock
    ConnPtr found;
    {
      MutexLock lock(&mu);
      auto it = idle.find(key);
      while (it != idle.end() && !it->second.empty() && !found) {
        Idle entry = std::move(it->second.back());
        it->second.pop_back();
        // The callback may already be running and waiting for mu. It then finds no entry with its
        // id and leaves the connection alone.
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

  // Takes ownership of conn whether or not it is kept. The caller must have unregistered it from
  // its Watch, since another request may take it as soon as the lock is released.
  void PutIdle(const std::string& key, ConnPtr conn) {
    MutexLock lock(&mu);
    auto& list = idle[key];
    if (static_cast<int>(list.size()) >= opt.max_idle_per_destination) return;  // conn closes
    const uint64_t id = next_idle_id++;
    // A weak pointer keeps a pending timer from holding the transport alive for the whole idle
    // timeout.
    std::weak_ptr<Impl> weak = weak_from_this();
    // The lock is still held here, so even a timer that fires at once cannot look for the entry
    // before push_back has added it.
    const Timers::Id timer = Timers::Shared().AfterFunc(opt.idle_conn_timeout, [weak, key, id] {
      if (auto self = weak.lock()) self->DropIdle(key, id);
    });
    list.push_back(Idle{std::move(conn), timer, id});
  }

  void DropIdle(const std::string& key, uint64_t id) {
    // Declared before the lock, so it is destroyed after the lock is released and closing the
    // connection does not hold up other users of the pool.
    ConnPtr dropped;
    MutexLock lock(&mu);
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

  // Serves direct targets and HTTP proxies. With a custom dialer, dial_timeout and rw_timeout are
  // not passed on; the dialer gets the context alone.
  Result<ConnPtr> DialVia(const Context& ctx, const std::string& address) {
    if (opt.dialer) return opt.dialer->DialContext(ctx, "tcp", address);
    return Dial(&ctx, "tcp", address, opt.dial_timeout, opt.rw_timeout);
  }

  // Wraps conn in TLS and returns it after a completed handshake. NewConn may call it twice for
  // one request: first with the name of an https proxy, then with the target's name over the
  // tunnel.
  Result<ConnPtr> Handshake(ConnPtr conn, const std::string& server_name,
                            const std::shared_ptr<Watch>& watch) {
    auto [tls_conn, err] = tls->NewConn(std::move(conn), server_name);
    if (err) return {nullptr, err};
    watch->Register(tls_conn.get());
    Error hs_err;
    {
      // The inner scope ends the limit before the connection is unregistered, so the handshake
      // time does not run on into the request.
      PhaseLimit limit(watch, Fired::kHandshake, opt.tls_handshake_timeout);
      hs_err = tls_conn->Handshake();
    }
    watch->Register(nullptr);
    if (hs_err) {
      // When the limit closed the connection, the handshake fails with some I/O error; the
      // recorded cause replaces it with a message that names the timeout.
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
    // Beast's field setters report failure by throwing; CatchBeast turns that into an Error, so
    // that no exception leaves this function.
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
    // Other 2xx codes count as a refusal too.
    if (res.result_int() != 200) {
      return fmt::Errorf("proxy refused CONNECT to %s: %d %s", target.HostPort(), res.result_int(),
                         std::string(res.reason()));
    }
    // Bytes read past the reply header would belong to the tunnel, but the TLS layer reads from
    // conn and would miss what is held in this local buffer.
    if (buffer.size() != 0) return Error::New("proxy sent data before the tunnel was set up");
    return {};
  }

  // Opens a connection ready for the request. An https target gets TLS to the target as its last
  // step, whichever route was taken; an http target behind an HTTP proxy gets no tunnel, and
  // ExchangeOn sends the full URL to the proxy instead.
  Result<ConnPtr> NewConn(const Url& target, const std::optional<Url>& proxy_url,
                          const Context& ctx, const std::shared_ptr<Watch>& watch) {
    const bool https = target.scheme == "https";
    ConnPtr conn;
    if (!proxy_url) {
      auto r = DialVia(ctx, target.HostPort());
      if (r.err) return r;
      conn = std::move(r.value);
    } else if (IsSocksScheme(proxy_url->scheme)) {
      // A copy, because FromURL takes a pointer to a non-const Url.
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
      // The tunnel comes after any TLS to the proxy itself, so CONNECT and the proxy credentials
      // travel inside that TLS layer.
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
    // The proxy is part of the key, so a connection made through a proxy is not reused for a
    // direct request to the same host, nor the other way round.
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
    // Reached when nothing was pooled or the reused connection had ended. The null pointer passed
    // below rules out another repeat, so a request goes out at most twice.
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
    // Gzip is undone below only when it was asked for here. A caller that sets Accept-Encoding
    // gets the body as the server sent it, with its headers.
    const bool added_gzip = !req.headers.Has("Accept-Encoding") && method != "HEAD";
    if (Error e = CatchBeast("the request", [&] {
          msg.version(11);
          msg.method_string(method);
          msg.target(absolute_form ? url.scheme + "://" + HostHeader(url) + url.RequestUri()
                                   : url.RequestUri());
          // insert keeps repeated fields as separate lines; set, used for the fields added below,
          // would replace earlier ones.
          for (const auto& [name, value] : req.headers.Fields()) msg.insert(name, value);
          if (!req.headers.Has("Host")) msg.set(http::field::host, HostHeader(url));
          if (added_gzip) msg.set(http::field::accept_encoding, "gzip");
          // For an https target the credentials went with CONNECT, so they are not sent on to the
          // target server.
          if (absolute_form && !proxy_url->userinfo.empty() &&
              !req.headers.Has("Proxy-Authorization")) {
            msg.set(http::field::proxy_authorization, BasicAuth(*proxy_url));
          }
          msg.body() = {req.body.data(), req.body.size()};
          // An empty POST still states "Content-Length: 0", so the server knows that no body
          // follows; a GET or HEAD without a body omits the field.
          if (!req.body.empty() || (method != "GET" && method != "HEAD")) {
            msg.content_length(req.body.size());
          }
        })) {
      return {{}, e};
    }

    ConnStream stream(conn.get());
    // A limit that fired rules out a repeat, as does a single byte of reply. A POST of which some
    // bytes were written is not repeated either, because the server may have acted on it; a GET in
    // the same state is.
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
      // One limit spans the loop: interim replies do not restart it.
      PhaseLimit limit(watch, Fired::kHeaders, opt.response_header_timeout);
      for (;;) {
        // A Beast parser handles a single message, so each interim reply needs a new one. The
        // buffer stays, as it may already hold the start of the next header: "100 Continue" and
        // "200 OK" can arrive in one read.
        parser.emplace();
        parser->header_limit(kMaxHeader);
        // body_limit counts the payload as transferred. ReplyBody gets the same bound for itself,
        // because a gzip payload grows when inflated.
        parser->body_limit(kMaxReplyBody);
        parser->get().body().limit = kMaxReplyBody;
        parser->get().body().inflate_gzip = added_gzip;
        // A HEAD reply may state a Content-Length without sending a body; without skip the parser
        // would wait for bytes that do not come.
        if (method == "HEAD") parser->skip(true);
        thrown = CatchBeast("the reply", [&] { http::read_header(stream, buffer, *parser, ec); });
        if (thrown || ec) break;
        const unsigned code = parser->get().result_int();
        // 101 is left out because it is a final answer: the connection changes protocol after it,
        // which also keeps it out of the pool below.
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
    // From here on, a request that runs out of time is reported as "reading body" instead of
    // "awaiting headers".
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
    // Gives "404 Not Found", or just "404" when the server sent no reason.
    out.status = std::to_string(out.status_code);
    if (!res.reason().empty()) out.status += " " + std::string(res.reason());
    for (const auto& field : res) {
      out.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(res.body().data());

    const int code = out.status_code;
    // Tested first, since the field describes the body a GET would have had. A value that does not
    // parse or is negative becomes -1, which stands for an unknown length throughout.
    if (method == "HEAD") {
      auto [n, err] = fmt::ParseDecimalInt(out.headers.Get("Content-Length"));
      out.content_length = err || n < 0 ? -1 : n;
    } else if (code / 100 == 1 || code == 204 || code == 304) {
      // These replies have no body whatever their headers say: a 304 with "Content-Length: 500"
      // gives 0.
      out.content_length = 0;
    } else if (res.chunked()) {
      out.content_length = -1;
    } else if (auto n = parser->content_length()) {
      out.content_length = static_cast<int64_t>(*n);
    } else {
      out.content_length = -1;
    }

    // The next reply must start cleanly on this connection. need_eof means that the body ended
    // with the connection, and leftover bytes in the buffer would be lost to the next reader.
    const bool reusable = res.keep_alive() && !parser->need_eof() && buffer.size() == 0 &&
                          code != 101 && fmt::Lower(req.headers.Get("Connection")) != "close";

    // Inflated on the way in (an empty body, which has nothing to inflate, included).
    if (added_gzip && fmt::Lower(out.headers.Get("Content-Encoding")) == "gzip") {
      // Both fields described the compressed form and would contradict the inflated body.
      out.headers.Del("Content-Encoding");
      out.headers.Del("Content-Length");
      out.content_length = -1;
    }

    // The guard is cancelled because its work is done here, ahead of the move. Once unregistered,
    // the connection cannot be closed by a late timer of this request while another request uses
    // it; the check of fired() then drops one that a limit has already hit.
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
    // Adds the method and the redacted URL to an error. A URL that does not parse is reported
    // without them.
    auto fail = [&](const Error& e) -> Result<Response> {
      return {{}, fmt::Errorf("%s %q: %s", MethodWord(method), url.Redacted(), e.message())};
    };
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(fmt::Errorf("unsupported protocol scheme %q", url.scheme));
    }
    if (url.host.empty()) return fail(Error::New("http: no Host in request URL"));
    if (!IsToken(method)) return fail(fmt::Errorf("net/http: invalid method %q", method));
    // Checked before anything is dialled, so a malformed request opens no connection.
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
      // The deadline counts from the start of the call, while the timer below is armed later with
      // the full timeout. After 10 ms of checks and a 5 s timeout, the deadline falls at 5.00 s
      // and the timer at 5.01 s; the comparison after Exchange covers that gap.
      ctx.deadline = start + timeout;
      // Captures the shared Watch and a copy of uri, since the callback can still be running when
      // this call returns.
      overall = Timers::Shared().AfterFunc(timeout, [watch, uri] {
        if (!watch->ClaimOverall()) return;
        const auto at = Clock::now();
        LogCancelStart(uri);
        watch->CloseConn();
        watch->CancelStarted(at);
      });
    }
    auto result = Exchange(req, method, url, proxy_url, ctx, watch);
    // Stopping can come too late for a callback that is already under way, so the outcome is taken
    // from Finish and not from the timer.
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

// skip_certs is read before options is moved away. Impl has to be owned by a shared_ptr, because
// PutIdle calls weak_from_this; Transport is made with plain new, as make_shared cannot reach its
// private constructor.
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

// The reference is valid as long as the transport keeps its Impl.
TlsConfig& Transport::tls() const { return *impl_->tls; }

// The roots are installed before the sibling is returned, so it opens no connection under the
// system's trust. The copied options share the dialer object, and with skip_certs set verification
// stays off here too.
Result<std::shared_ptr<Transport>> Transport::WithTrustedRoots(std::string_view pem) const {
  auto [sibling, err] = New(impl_->opt);
  if (err) return {nullptr, err};
  if (auto added = sibling->tls().SetRootsFromPem(pem); added.err) return {nullptr, added.err};
  return {std::move(sibling), {}};
}

// Counts across destinations. Connections the peer has closed meanwhile are included until
// TakeIdle meets them or their timer expires.
std::size_t Transport::IdleConns() const {
  MutexLock lock(&impl_->mu);
  std::size_t n = 0;
  for (const auto& [key, list] : impl_->idle) n += list.size();
  return n;
}

namespace {
struct DefaultState {
  Mutex mu;
  std::shared_ptr<Transport> transport GUARDED_BY(mu);
};
DefaultState& Default() {
  // Allocated once and not destroyed, so requests made while the process shuts down still find a
  // valid mutex and pointer.
  static DefaultState* state = new DefaultState();
  return *state;
}
}  // namespace

Result<Response> Do(const Request& req, Duration timeout) {
  // The returned shared_ptr lives until RoundTrip is done, so replacing the default in the
  // meantime does not destroy the transport in use.
  return DefaultTransport()->RoundTrip(req, timeout);
}

std::shared_ptr<Transport> DefaultTransport() {
  auto& d = Default();
  MutexLock lock(&d.mu);
  // Created on first use and under the lock, so threads that arrive together share one transport
  // and one pool. The proxy environment is read at this moment, not at program start.
  if (!d.transport) {
    Transport::Options platform_default;
    platform_default.proxy = ProxySelector::FromProcessEnvironment();
    auto [t, err] = Transport::New(std::move(platform_default));
    if (err) log::Fatalln("cannot set up the HTTP transport:", err);
    d.transport = std::move(t);
  }
  return d.transport;
}

// Affects later calls; requests under way keep the transport they hold. After a null pointer, the
// next DefaultTransport call builds the platform default again.
void SetDefaultTransport(std::shared_ptr<Transport> t) {
  auto& d = Default();
  MutexLock lock(&d.mu);
  d.transport = std::move(t);
}

}  // namespace om::xnet
