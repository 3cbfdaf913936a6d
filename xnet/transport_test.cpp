#include "xnet/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "log/testing/log_capture.h"
#include "xnet/gzip.h"
#include "xnet/testing/peers.h"
#include "xnet/testing/sock.h"

namespace om::xnet {
namespace {

using namespace std::chrono_literals;
using log::testing::LogCapture;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::ScriptedPeer;
using testing::ServerReply;
using testing::ServerRequest;

std::shared_ptr<Transport> NewTransport(Transport::Options opt = {}) {
  auto [t, err] = Transport::New(std::move(opt));
  EXPECT_FALSE(err) << err.message();
  return t;
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

ServerReply Text(std::string body, int status = 200) {
  ServerReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(TransportTest, KeptAliveConnectionIsReused) {
  HttpServer server([](const ServerRequest&) { return Text("hello"); });
  auto t = NewTransport();
  for (int i = 0; i < 3; ++i) {
    auto [res, err] = t->RoundTrip(Get(server.Url("/a?b=c")), 10s);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.status_code, 200);
    EXPECT_EQ(res.status, "200 OK");
    EXPECT_EQ(res.body, "hello");
    EXPECT_EQ(res.content_length, 5);
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(t->IdleConns(), 1u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/a?b=c");
  EXPECT_EQ(reqs[0].headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].headers.at("accept-encoding"), "gzip");
  EXPECT_EQ(reqs[0].headers.count("content-length"), 0u);
}

TEST(TransportTest, ConnectionsThatCannotCarryAnotherRequestAreNotReused) {
  // The server asks to close after each reply.
  HttpServer closing([](const ServerRequest&) {
    auto r = Text("bye");
    r.close = true;
    return r;
  });
  auto t = NewTransport();
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(t->RoundTrip(Get(closing.Url()), 10s).err);
  EXPECT_EQ(closing.connections(), 2);

  // The client asks to close.
  HttpServer server([](const ServerRequest&) { return Text("ok"); });
  Request req = Get(server.Url());
  req.headers.Set("Connection", "close");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(t->RoundTrip(req, 10s).err);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(t->IdleConns(), 0u);
}

TEST(TransportTest, IdleConnectionClosedByTheServerIsNotUsed) {
  // Replies once per connection with a kept-alive reply, then hangs up while the client holds
  // the connection idle.
  chan::Queue<int> hung_up(4);
  ScriptedPeer peer([&](int fd) {
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ScriptedPeer::ReadN(fd, &c, 1)) req += c;
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    testing::sock::Shutdown(fd);
    hung_up.Send(1);
  });
  auto t = NewTransport();
  const std::string url = "http://" + peer.Addr() + "/";
  for (int i = 0; i < 2; ++i) {
    auto [res, err] = t->RoundTrip(Get(url), 10s);
    ASSERT_FALSE(err) << "request " << i << ": " << err.message();
    EXPECT_EQ(res.body, "ok");
    hung_up.Recv();
  }
}

// Reads one request (header and declared body); empty at the end of the stream.
std::string ReadRequest(int fd) {
  std::string req;
  char c;
  while (req.find("\r\n\r\n") == std::string::npos && ScriptedPeer::ReadN(fd, &c, 1)) req += c;
  const auto at = req.find("Content-Length: ");
  if (at != std::string::npos) req += ScriptedPeer::ReadN(fd, std::stoul(req.substr(at + 16)));
  return req;
}

TEST(TransportTest, KeptAliveConnectionEndingUnderARequestRepeatsOnlyReadOnlyRequests) {
  // The first connection answers one request, takes the next one and hangs up without a reply,
  // as a server does that closes an idle connection just as the client reuses it. Later
  // connections answer everything.
  std::atomic<int> accepted{0};
  ScriptedPeer peer([&](int fd) {
    const bool first = accepted.fetch_add(1) == 0;
    ReadRequest(fd);
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    while (!ReadRequest(fd).empty()) {
      if (first) break;
      ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    testing::sock::Shutdown(fd);
  });
  const std::string url = "http://" + peer.Addr() + "/";
  struct Case {
    const char* method;
    bool repeated;
  };
  for (const Case& c : {Case{"GET", true}, Case{"PUT", false}, Case{"POST", false}}) {
    SCOPED_TRACE(c.method);
    accepted = 0;
    auto t = NewTransport();
    ASSERT_FALSE(t->RoundTrip(Get(url), 10s).err);
    Request req = Get(url);
    req.method = c.method;
    if (std::string(c.method) != "GET") req.body = "{}";
    auto [res, err] = t->RoundTrip(req, 10s);
    if (c.repeated) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.body, "ok");
      EXPECT_EQ(accepted.load(), 2);
    } else {
      // A request that may change something is not sent twice.
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr("EOF"));
      EXPECT_EQ(accepted.load(), 1);
    }
  }
}

TEST(TransportTest, GzipRepliesAndDeclaredLengths) {
  const std::string plain(2000, 'z');
  const std::string packed = Gzip(plain).value;
  HttpServer server([&](const ServerRequest& r) {
    ServerReply reply = Text(packed);
    reply.headers = {{"Content-Encoding", "gzip"}, {"X-Kept", "1"}};
    if (r.method == "HEAD") {
      reply.body.clear();
      reply.headers.push_back({"Content-Length", "1234"});
    }
    return reply;
  });
  auto t = NewTransport();

  // Asked for by the transport: decoded, without length or encoding.
  auto [res, err] = t->RoundTrip(Get(server.Url()), 10s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.body, plain);
  EXPECT_EQ(res.content_length, -1);
  EXPECT_FALSE(res.headers.Has("Content-Encoding"));
  EXPECT_FALSE(res.headers.Has("Content-Length"));
  EXPECT_EQ(res.headers.Get("X-Kept"), "1");

  // Asked for by the caller: handed over as it came.
  Request own = Get(server.Url());
  own.headers.Set("Accept-Encoding", "gzip");
  auto [raw, err2] = t->RoundTrip(own, 10s);
  ASSERT_FALSE(err2);
  EXPECT_EQ(raw.body, packed);
  EXPECT_EQ(raw.content_length, static_cast<int64_t>(packed.size()));
  EXPECT_EQ(raw.headers.Get("Content-Encoding"), "gzip");

  // HEAD: nothing asked for, the declared length reported.
  Request head = Get(server.Url());
  head.method = "HEAD";
  auto [h, err3] = t->RoundTrip(head, 10s);
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_EQ(h.content_length, 1234);
  EXPECT_EQ(h.body, "");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].headers.count("accept-encoding"), 0u);
}

TEST(TransportTest, CorruptGzipIsAnError) {
  HttpServer server([](const ServerRequest&) {
    ServerReply reply = Text("not gzip at all");
    reply.headers = {{"Content-Encoding", "gzip"}};
    return reply;
  });
  auto t = NewTransport();
  EXPECT_THAT(t->RoundTrip(Get(server.Url()), 10s).err.message(),
              HasSubstr("gzip: invalid header"));
}

TEST(TransportTest, RedirectIsReturnedNotFollowed) {
  HttpServer server([](const ServerRequest&) {
    ServerReply reply = Text("", 302);
    reply.headers = {{"Location", "/elsewhere"}};
    return reply;
  });
  auto t = NewTransport();
  auto [res, err] = t->RoundTrip(Get(server.Url("/start")), 10s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status_code, 302);
  EXPECT_EQ(res.status, "302 Found");
  EXPECT_EQ(res.headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TransportTest, RequestBodiesAndLengths) {
  HttpServer server([](const ServerRequest& r) { return Text(r.method + ":" + r.body); });
  auto t = NewTransport();
  struct Case {
    std::string method, body;
    std::string want_length;  // empty: no Content-Length header
  };
  const Case cases[] = {
      {"POST", "{\"a\":1}", "7"}, {"PUT", "", "0"}, {"DELETE", "", "0"}, {"GET", "", ""}};
  for (const auto& c : cases) {
    Request req = Get(server.Url("/x"));
    req.method = c.method;
    req.body = c.body;
    req.headers.Set("Content-Type", "application/json");
    auto [res, err] = t->RoundTrip(req, 10s);
    ASSERT_FALSE(err) << c.method << ": " << err.message();
    EXPECT_EQ(res.body, c.method + ":" + c.body);
    const auto seen = server.requests().back();
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    if (c.want_length.empty()) {
      EXPECT_EQ(seen.headers.count("content-length"), 0u) << c.method;
    } else {
      EXPECT_EQ(seen.headers.at("content-length"), c.want_length) << c.method;
    }
  }
}

// A server whose replies wait until the test ends.
ServerReply Stall(HttpServer* server) {
  server->StopSignal().WaitUntil(chan::Clock::now() + 30s);
  return Text("late");
}

TEST(TransportTest, OverallLimitCancelsAStalledReply) {
  HttpServer* self = nullptr;
  HttpServer server([&](const ServerRequest&) { return Stall(self); });
  self = &server;
  auto t = NewTransport();
  LogCapture::Scope logs(log::kDebug);
  auto [res, err] = t->RoundTrip(Get(server.Url("/slow?x=1")), 300ms);
  EXPECT_EQ(err.message(), "Get \"" + server.Url("/slow?x=1") +
                               "\": request timeout after 300ms (Client.Timeout exceeded while "
                               "awaiting headers)");
  const auto cancelling = logs->Grep("Cancelling request with uri \"/slow?x=1\"");
  ASSERT_EQ(cancelling.size(), 1u);
  EXPECT_THAT(cancelling[0], HasSubstr("[WARN]"));
  EXPECT_EQ(logs->Grep("Request with uri \"/slow?x=1\" successfully cancelled after ").size(), 1u);
  EXPECT_EQ(t->IdleConns(), 0u);
  server.Stop();
}

// A dialer that holds the dial for a while whatever the deadline, as a stalled platform call
// would.
class SlowDialer : public proxy::Dialer {
 public:
  explicit SlowDialer(chan::Signal* release) : release_(release) {}
  Result<proxy::ConnPtr> DialContext(const proxy::Context&, std::string_view,
                                     std::string_view) override {
    release_->WaitUntil(chan::Clock::now() + 10s);
    return {nullptr, Error::New("dial tcp: connect: connection refused")};
  }

 private:
  chan::Signal* release_;
};

TEST(TransportTest, CancelIsCalledDoneOnlyWhenTheRequestHasEnded) {
  chan::Signal release;
  Transport::Options opt;
  opt.dialer = std::make_shared<SlowDialer>(&release);
  auto t = NewTransport(opt);
  LogCapture::Scope logs(log::kDebug);
  Result<Response> result;
  std::thread request([&] { result = t->RoundTrip(Get("http://db.test/slow"), 200ms); });
  // The limit has fired, the dial still runs: the cancel has begun and is not called done.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (logs->Grep("Cancelling request with uri \"/slow\"").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(logs->Grep("Cancelling request with uri \"/slow\"").size(), 1u);
  EXPECT_TRUE(logs->Grep("successfully cancelled").empty());
  release.Fire();
  request.join();
  EXPECT_THAT(result.err.message(), HasSubstr("request timeout after 200ms"));
  const auto done = logs->Grep("Request with uri \"/slow\" successfully cancelled after ");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_THAT(done[0], HasSubstr("[WARN]"));
}

TEST(TransportTest, ResponseHeaderLimitEndsTheWait) {
  HttpServer* self = nullptr;
  HttpServer server([&](const ServerRequest&) { return Stall(self); });
  self = &server;
  Transport::Options opt;
  opt.response_header_timeout = 200ms;
  auto t = NewTransport(opt);
  LogCapture::Scope logs(log::kDebug);
  auto [res, err] = t->RoundTrip(Get(server.Url()), 0s);
  EXPECT_EQ(err.message(),
            "Get \"" + server.Url() + "\": net/http: timeout awaiting response headers");
  EXPECT_TRUE(logs->Grep("Cancelling").empty());
  server.Stop();
}

TEST(TransportTest, BodyThatStallsIsCutByTheOverallLimit) {
  // Headers promise ten bytes, two come, then nothing.
  chan::Signal done;
  ScriptedPeer peer([&](int fd) {
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && ScriptedPeer::ReadN(fd, &c, 1)) req += c;
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    done.WaitUntil(chan::Clock::now() + 30s);
  });
  auto t = NewTransport();
  auto [res, err] = t->RoundTrip(Get("http://" + peer.Addr() + "/body"), 300ms);
  EXPECT_THAT(err.message(), HasSubstr("request timeout after 300ms (Client.Timeout exceeded while "
                                       "reading body)"));
  done.Fire();
}

TEST(TransportTest, TlsHandshakeLimit) {
  // Accepts and never answers the client's hello.
  chan::Signal done;
  ScriptedPeer peer([&](int) { done.WaitUntil(chan::Clock::now() + 30s); });
  Transport::Options opt;
  opt.tls_handshake_timeout = 200ms;
  auto t = NewTransport(opt);
  EXPECT_EQ(t->RoundTrip(Get("https://" + peer.Addr() + "/"), 0s).err.message(),
            "Get \"https://" + peer.Addr() + "/\": net/http: TLS handshake timeout");
  done.Fire();
}

TEST(TransportTest, IdleConnectionsAreClosedAfterTheIdleLimit) {
  HttpServer server([](const ServerRequest&) { return Text("ok"); });
  Transport::Options opt;
  opt.idle_conn_timeout = 100ms;
  auto t = NewTransport(opt);
  ASSERT_FALSE(t->RoundTrip(Get(server.Url()), 10s).err);
  EXPECT_EQ(t->IdleConns(), 1u);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (t->IdleConns() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t->IdleConns(), 0u);
  ASSERT_FALSE(t->RoundTrip(Get(server.Url()), 10s).err);
  EXPECT_EQ(server.connections(), 2);
}

TEST(TransportTest, ErrorsNameTheMethodAndTheRedactedUrl) {
  auto t = NewTransport();
  const int port = testing::FreePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string method, url, header_value, want;
  };
  const Case cases[] = {
      {"GET", "http://" + addr + "/x", "",
       "Get \"http://" + addr + "/x\": dial tcp " + addr + ": connect: connection refused"},
      {"POST", "http://u:secret@" + addr + "/", "",
       "Post \"http://u:xxxxx@" + addr + "/\": dial tcp " + addr + ": connect: connection refused"},
      {"GET", "ftp://files.test/x", "",
       "Get \"ftp://files.test/x\": unsupported protocol scheme \"ftp\""},
      {"GET", "http:///nohost", "", "Get \"http:///nohost\": http: no Host in request URL"},
      {"GET", "http://" + addr + "/", "a\r\nInjected: 1",
       "Get \"http://" + addr + "/\": net/http: invalid header field value for \"X-Value\""},
      {"BAD METHOD", "http://" + addr + "/", "",
       "Bad method \"http://" + addr + "/\": net/http: invalid method \"BAD METHOD\""},
  };
  for (const auto& c : cases) {
    Request req = Get(c.url);
    req.method = c.method;
    if (!c.header_value.empty()) req.headers.Set("X-Value", c.header_value);
    EXPECT_EQ(t->RoundTrip(req, 10s).err.message(), c.want) << c.url;
  }
}

TEST(TransportTest, ConcurrentRequestsShareTheTransport) {
  HttpServer server([](const ServerRequest& r) { return Text(r.target); });
  auto t = NewTransport();
  std::vector<std::thread> tasks;
  std::atomic<int> good{0};
  for (int k = 0; k < 4; ++k) {
    tasks.emplace_back([&, k] {
      for (int i = 0; i < 20; ++i) {
        const std::string path = "/t" + std::to_string(k) + "/" + std::to_string(i);
        auto [res, err] = t->RoundTrip(Get(server.Url(path)), 10s);
        if (!err && res.body == path) ++good;
      }
    });
  }
  for (auto& th : tasks) th.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace om::xnet
