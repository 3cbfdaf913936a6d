// Replies no sound peer sends: each must end its request with an error, cost bounded memory and
// leave the transport serving the next request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "xnet/gzip.h"
#include "xnet/testing/peers.h"
#include "xnet/testing/sock.h"
#include "xnet/transport.h"

namespace om::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using testing::ScriptedPeer;
using testing::ServerReply;
using testing::ServerRequest;

// The expected messages below spell this out as 8388608, so they have to change together with it.
constexpr std::size_t kLimit = 8u << 20;  // the transport's reply body limit

// Reads one request head from fd.
void ReadHead(int fd) {
  std::string req;
  // Reading one byte at a time stops exactly at the blank line and leaves anything after it in the
  // socket.
  char c;
  while (req.find("\r\n\r\n") == std::string::npos && ScriptedPeer::ReadN(fd, &c, 1)) req += c;
}

// Writes chunks of 64 KiB until the client goes away.
void EndlessChunks(int fd) {
  // Chunk sizes are hexadecimal: 10000 is 65536, the 1 << 16 bytes that follow.
  const std::string chunk = "10000\r\n" + std::string(1 << 16, 'x') + "\r\n";
  for (int i = 0; i < 4096; ++i) {  // 256 MiB at most, should the client never stop
    // A failed send is the expected way out: the client has given up on the reply and closed.
    if (testing::sock::Send(fd, chunk.data(), chunk.size()) < 0) return;
  }
}

TEST(HostileReplyTest, EachEndsItsRequestWithAnError) {
  const std::string big(70000, 'a');
  // 64 MiB of zeros at the best compression: about a thousandth of their size.
  const std::string bomb = Gzip(std::string(64u << 20, '\0'), 9).value;
  // Compressed, the body is far below the 8 MiB limit, so its declared length cannot be what gets
  // it refused; only the inflated size can.
  ASSERT_LT(bomb.size(), 1u << 20);
  struct Case {
    std::string name;
    // The replies capture big and bomb by reference, so both must outlive the table.
    std::function<void(int fd)> reply;
    std::string want;
  };
  const Case cases[] = {
      {"header value of 70,000 bytes",
       [&](int fd) {
         ScriptedPeer::WriteAll(
             fd, "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok");
       },
       "net/http: the reply has a header field longer than 65533 bytes"},
      {"header name of 70,000 bytes",
       [&](int fd) {
         ScriptedPeer::WriteAll(fd,
                                "HTTP/1.1 200 OK\r\n" + big + ": 1\r\nContent-Length: 2\r\n\r\nok");
       },
       "net/http: the reply has a header field longer than 65533 bytes"},
      {"header of 2 MiB in many fields",
       [&](int fd) {
         std::string head = "HTTP/1.1 200 OK\r\n";
         // Each field stays below the 65533-byte field limit; only their sum, 40 times 50,000 or
         // about 2 million bytes, is too much.
         for (int i = 0; i < 40; ++i)
           head += "X-F" + std::to_string(i) + ": " + big.substr(0, 50000) + "\r\n";
         ScriptedPeer::WriteAll(fd, head + "Content-Length: 2\r\n\r\nok");
       },
       "reply header too large"},
      {"trailer field of 70,000 bytes",
       [&](int fd) {
         // The body "ok" is complete and valid before the oversized field arrives, so the field
         // limit has to hold for trailers too.
         ScriptedPeer::WriteAll(
             fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " +
                     big + "\r\n\r\n");
       },
       "net/http: the reply has a header field longer than 65533 bytes"},
      {"gzip bomb: 64 KiB inflating to 64 MiB",
       [&](int fd) {
         ScriptedPeer::WriteAll(fd,
                                "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                    std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
       },
       "gzip: body decompresses to more than 8388608 bytes"},
      {"endless chunked body",
       [&](int fd) {
         // No total is announced, so the limit can only be applied while chunks arrive: 128 of
         // them make exactly 8 MiB and the next one passes it.
         ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
         EndlessChunks(fd);
       },
       "reply body too large: more than 8388608 bytes"},
      {"endless body read to the close",
       [&](int fd) {
         // With neither a length nor chunked coding, the body runs until the connection closes,
         // which leaves counting as the only bound.
         ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
         const std::string block(1 << 16, 'y');
         for (int i = 0; i < 4096; ++i) {
           if (testing::sock::Send(fd, block.data(), block.size()) < 0) return;
         }
       },
       "reply body too large: more than 8388608 bytes"},
      {"declared length above the limit",
       [&](int fd) {
         // One byte over the limit is declared and no body is sent, so the refusal has to come
         // from the header alone.
         ScriptedPeer::WriteAll(
             fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n");
       },
       "reply body too large"},
  };
  HttpServer healthy([](const ServerRequest&) {
    ServerReply r;
    r.body = "fine";
    return r;
  });
  // One transport serves all the cases, so harm done by one reply would show in the requests after
  // it.
  auto [t, err] = Transport::New({});
  ASSERT_FALSE(err);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](int fd) {
      // The request is read before replying; closing a socket with unread input can reset the
      // connection and lose the reply.
      ReadHead(fd);
      c.reply(fd);
    });
    Request req;
    req.url = "http://" + peer.Addr() + "/hostile";
    // Compared with a reading, not with zero: the healthy server's connection from an earlier case
    // may still be idle in the pool.
    const std::size_t idle_before = t->IdleConns();
    auto [res, rerr] = t->RoundTrip(req, 30s);
    ASSERT_TRUE(rerr);
    EXPECT_THAT(rerr.message(), HasSubstr(c.want));
    EXPECT_THAT(rerr.message(), HasSubstr("Get \"http://" + peer.Addr() + "/hostile\": "));
    EXPECT_EQ(t->IdleConns(), idle_before);  // the connection of a refused reply is not kept
    // The transport serves the next request as before.
    Request next;
    next.url = healthy.Url("/next");
    auto [ok, ok_err] = t->RoundTrip(next, 10s);
    ASSERT_FALSE(ok_err) << ok_err.message();
    EXPECT_EQ(ok.body, "fine");
  }
}

TEST(HostileReplyTest, AProxyReplyWithABigHeaderFailsTheTunnel) {
  ScriptedPeer proxy([](int fd) {
    ReadHead(fd);
    // The status is 200, so without the oversized field the tunnel would count as open.
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 200 Connection established\r\nX-Big: " +
                                   std::string(70000, 'b') + "\r\n\r\n");
  });
  auto [url, url_err] = ParseUrl("http://" + proxy.Addr());
  ASSERT_FALSE(url_err);
  Transport::Options opt;
  opt.proxy = ProxySelector::Fixed(url);
  auto [t, err] = Transport::New(opt);
  ASSERT_FALSE(err);
  Request req;
  // An https URL makes the transport ask the proxy for a tunnel. The host need not exist, since
  // the request already fails on the proxy's answer.
  req.url = "https://db.test/x";
  EXPECT_EQ(t->RoundTrip(req, 10s).err.message(),
            "Get \"https://db.test/x\": net/http: the proxy's reply has a header field longer "
            "than 65533 bytes");
}

TEST(HostileReplyTest, GzipWithinTheLimitInflatesAcrossChunks) {
  // A compressible body sent in small chunks: the inflating follows the pieces, and a body of
  // exactly the limit is whole.
  for (const std::size_t size : {std::size_t{3} << 20, kLimit}) {
    SCOPED_TRACE(size);
    std::string plain(size, '\0');
    // The letters repeat every 26 bytes and shift by one place every 1000, so the body compresses
    // well but is not uniform, and misplaced pieces are likely to show.
    for (std::size_t i = 0; i < size; ++i)
      plain[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    const std::string packed = Gzip(plain, 1).value;
    ScriptedPeer peer([&](int fd) {
      ReadHead(fd);
      std::string out =
          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < packed.size(); at += 1000) {
        const std::string piece = packed.substr(at, 1000);
        char len[16];
        // The chunk length goes out in hexadecimal: a full piece of 1000 bytes is announced as
        // "3e8".
        std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
        out += len + piece + "\r\n";
      }
      ScriptedPeer::WriteAll(fd, out + "0\r\n\r\n");
    });
    auto [t, err] = Transport::New({});
    ASSERT_FALSE(err);
    Request req;
    req.url = "http://" + peer.Addr() + "/";
    auto [res, rerr] = t->RoundTrip(req, 30s);
    ASSERT_FALSE(rerr) << rerr.message();
    // EXPECT_EQ would print both bodies, megabytes long, on a mismatch.
    EXPECT_TRUE(res.body == plain);
    // The body is handed over already inflated; a header still saying gzip would lead a caller to
    // decode it again.
    EXPECT_FALSE(res.headers.Has("Content-Encoding"));
  }
}

TEST(HostileReplyTest, RequestFieldTooLongToSendIsAnErrorWithoutItsValue) {
  HttpServer server([](const ServerRequest&) { return ServerReply{}; });
  auto [t, err] = Transport::New({});
  ASSERT_FALSE(err);
  const std::string token(128 << 10, 'k');
  struct Case {
    std::string name, value, want;
  };
  // Name and value are measured separately: "Bearer " and the token make 7 + 131072 = 131079
  // bytes, the name not included. An overlong name is quoted by its first 32 characters only.
  const Case cases[] = {
      {"Authorization", "Bearer " + token,
       "net/http: header field \"Authorization\" too long to send (131079 bytes, at most 65533)"},
      {std::string(70000, 'N'), "1",
       "net/http: header field \"" + std::string(32, 'N') +
           "...\" too long to send (70000 bytes, "
           "at most 65533)"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = server.Url("/");
    req.headers.Set(c.name, c.value);
    auto [res, rerr] = t->RoundTrip(req, 10s);
    EXPECT_EQ(rerr.message(), "Get \"" + server.Url("/") + "\": " + c.want);
    // The value may be a credential, and error messages end up in logs, so not even a part of the
    // token may appear.
    EXPECT_THAT(rerr.message(), ::testing::Not(HasSubstr("kkkk")));
  }
  EXPECT_TRUE(server.requests().empty());  // nothing went out
  // A field of exactly the largest size goes out.
  std::string head;
  ScriptedPeer peer([&](int fd) {
    // In blocks, not a byte at a time: a receive per byte of a 64 KiB head is slow under wine.
    // The request has no body, so nothing past the head is taken.
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long n = testing::sock::Recv(fd, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // A 204 reply has no body, so it ends at the blank line without a Content-Length.
    ScriptedPeer::WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  Request req;
  req.url = "http://" + peer.Addr() + "/";
  // 65533 bytes of value alone are still allowed; the five bytes of the name do not count towards
  // them.
  req.headers.Set("X-Max", std::string(65533, 'v'));
  auto [res, rerr] = t->RoundTrip(req, 10s);
  ASSERT_FALSE(rerr) << rerr.message();
  EXPECT_THAT(head, HasSubstr("X-Max: " + std::string(65533, 'v') + "\r\n"));
}

}  // namespace
}  // namespace om::xnet
