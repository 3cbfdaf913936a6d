#include "xnet/proxy/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "xnet/proxy/addr.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"
#include "xnet/proxy/tcp.h"
#include "xnet/testing/env_guard.h"
#include "xnet/testing/peers.h"

namespace om::proxy {
namespace {

using ::testing::HasSubstr;
using xnet::testing::ScriptedPeer;

using xnet::testing::EnvGuard;

// Clears every proxy variable FromEnvironment reads.
void ClearProxyEnv(EnvGuard& env) {
  for (const char* n : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    env.Unset(n);
  }
}

// A dialer that records where it was asked to go and fails.
class RecordingDialer : public Dialer {
 public:
  Result<ConnPtr> DialContext(const Context&, std::string_view, std::string_view address) override {
    calls.emplace_back(address);
    return {nullptr, Error::New("recording dialer")};
  }
  std::vector<std::string> calls;
};

TEST(AddrTest, SplitHostPort) {
  struct Case {
    std::string in, host, port, err;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {":80", "", "80", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]80", "", "", "address [::1]80: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto [hp, err] = SplitHostPort(c.in);
    EXPECT_EQ(err.message(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

TEST(AddrTest, IPsAndNetworks) {
  ASSERT_TRUE(ParseIP("192.0.2.7"));
  EXPECT_EQ(*ParseIP("192.0.2.7"), *ParseIP("::ffff:192.0.2.7"));
  EXPECT_TRUE(ParseIP("::ffff:192.0.2.7")->Is4());
  EXPECT_FALSE(ParseIP("2001:db8::1")->Is4());
  EXPECT_FALSE(ParseIP("example.test"));
  EXPECT_FALSE(ParseIP("1.2.3"));
  EXPECT_TRUE(ParseIP("127.0.0.2")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(ParseIP("10.0.0.1")->IsLoopback());

  auto net = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.1.2.3")));
  EXPECT_FALSE(net->Contains(*ParseIP("11.0.0.1")));
  EXPECT_FALSE(net->Contains(*ParseIP("2001:db8::1")));
  auto net6 = ParseCIDR("2001:db8::/32");
  ASSERT_TRUE(net6);
  EXPECT_TRUE(net6->Contains(*ParseIP("2001:db8:1::5")));
  EXPECT_FALSE(net6->Contains(*ParseIP("10.1.2.3")));
  auto odd = ParseCIDR("192.168.1.0/23");
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->Contains(*ParseIP("192.168.0.255")));
  EXPECT_FALSE(odd->Contains(*ParseIP("192.168.2.0")));
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "10.0.0.0/x", "::/129"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
}

TEST(PerHostTest, BypassListFromString) {
  auto def = std::make_shared<RecordingDialer>();
  auto bypass = std::make_shared<RecordingDialer>();
  PerHost ph(def, bypass);
  ph.AddFromString(" 10.0.0.0/8, *.example.test,db.local. ,,192.0.2.7, 300.1.1.1/8");
  for (const char* host : {"10.1.2.3", "a.example.test", "example.test", "b.a.example.test",
                           "db.local", "192.0.2.7", "::ffff:192.0.2.7"}) {
    EXPECT_EQ(ph.DialerFor(host), bypass) << host;
  }
  for (const char* host : {"11.0.0.1", "example.test.org", "xexample.test", "DB.local",
                           "sub.db.local", "192.0.2.8", "300.1.1.1"}) {
    EXPECT_EQ(ph.DialerFor(host), def) << host;
  }
  // Dial picks by host and passes the whole address on (what the fakes return does not matter).
  (void)ph.Dial("tcp", "a.example.test:443");
  (void)ph.Dial("tcp", "www.ombrix.test:443");
  EXPECT_EQ(bypass->calls, std::vector<std::string>{"a.example.test:443"});
  EXPECT_EQ(def->calls, std::vector<std::string>{"www.ombrix.test:443"});
  EXPECT_EQ(ph.Dial("tcp", "no-port").err.message(), "address no-port: missing port in address");
}

TEST(PerHostTest, AddZoneAndHostForms) {
  auto def = std::make_shared<RecordingDialer>();
  auto bypass = std::make_shared<RecordingDialer>();
  PerHost ph(def, bypass);
  ph.AddZone("corp.test.");  // "." put in front, trailing "." dropped
  ph.AddHost("single.test.");
  EXPECT_EQ(ph.DialerFor("x.corp.test"), bypass);
  EXPECT_EQ(ph.DialerFor("corp.test"), bypass);
  EXPECT_EQ(ph.DialerFor("single.test"), bypass);
  EXPECT_EQ(ph.DialerFor("x.single.test"), def);
}

TEST(FromURLTest, PortsSchemesAndErrors) {
  auto forward = std::make_shared<RecordingDialer>();
  {
    auto [u, err] = xnet::ParseUrl("socks5://user:pw@proxy.test");
    ASSERT_FALSE(err);
    auto [d, e] = FromURL(&u, forward);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(u.port, "1080");  // the URL is changed
    auto* socks = dynamic_cast<Socks5*>(d.get());
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->addr(), "proxy.test:1080");
    EXPECT_EQ(socks->user(), "user");
    EXPECT_EQ(socks->forward(), forward);
  }
  // The host text is split as written, then tried again with ":1080" appended.
  struct Case {
    std::string url, err;
    std::string addr = "";   // the proxy's address when there is no error
    std::string after = "";  // the URL after the call, when the call changes it
  };
  const Case cases[] = {
      {"socks5://proxy.test:0", "proxy: invalid port in proxy.test:0"},
      {"socks5://proxy.test:70000", "proxy: invalid port in proxy.test:70000"},
      {"socks5://proxy.test:65536", "proxy: invalid port in proxy.test:65536"},
      {"socks5://proxy.test:65535", "", "proxy.test:65535"},
      {"socks5://proxy.test:01081", "", "proxy.test:01081"},
      {"socks5://u:secret@proxy.test:70000", "proxy: invalid port in proxy.test:70000"},
      {"socks5://127.0.0.1:", "proxy: invalid port in 127.0.0.1:"},
      {"http://proxy.test:3128", "proxy: unknown scheme: http"},
      {"socks5:///nohost", "proxy: invalid URL"},
      {"socks5://:1080", "", ":1080"},  // the host text is not empty
      {"socks5://fe80::1", "proxy: invalid Host fe80::1"},
      {"socks5://a:b:1", "proxy: invalid Host a:b:1"},
      {"socks5://1:2:3:4", "proxy: invalid Host 1:2:3:4"},
      {"socks://[::1]:1081", "", "[::1]:1081"},
      {"socks://[::1]:", "proxy: invalid port in [::1]:"},
      {"socks5://[fe80::1]", "", "[fe80::1]:1080", "socks5://[fe80::1]:1080"},
      {"socks5://user:pw@proxy.test", "", "proxy.test:1080", "socks5://user:pw@proxy.test:1080"},
      {"socks5://a%3A1", "", "a:1", "socks5://a:1"},  // the colon was escaped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto [u, err] = xnet::ParseUrl(c.url);
    ASSERT_FALSE(err);
    auto [d, e] = FromURL(&u, forward);
    EXPECT_EQ(e.message(), c.err);
    if (c.err.empty()) {
      auto* socks = dynamic_cast<Socks5*>(d.get());
      ASSERT_NE(socks, nullptr);
      EXPECT_EQ(socks->addr(), c.addr);
      if (!c.after.empty()) {
        EXPECT_EQ(u.String(), c.after);
      }
    }
  }
  EXPECT_EQ(FromURL(nullptr, forward).err.message(), "proxy: invalid URL");
}

TEST(FromEnvironmentTest, PicksTheFirstUsableVariable) {
  EnvGuard env;
  ClearProxyEnv(env);
  EXPECT_EQ(FromEnvironment(), DirectDialer());

  // Passed over: a scheme other than socks; nothing else set gives the direct dialer.
  env.Set("ALL_PROXY", "http://proxy.test:3128");
  EXPECT_EQ(FromEnvironment(), DirectDialer());

  // A bare host and port is a SOCKS proxy.
  env.Set("ALL_PROXY", "proxy.test:1081");
  std::shared_ptr<Dialer> dialer = FromEnvironment();
  auto* socks = dynamic_cast<Socks5*>(dialer.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->addr(), "proxy.test:1081");
  EXPECT_EQ(socks->forward(), DirectDialer());

  // SOCKS_SERVER comes first.
  env.Set("SOCKS_SERVER", "socks5://first.test:1082");
  dialer = FromEnvironment();
  socks = dynamic_cast<Socks5*>(dialer.get());
  ASSERT_NE(socks, nullptr);
  EXPECT_EQ(socks->addr(), "first.test:1082");

  // A host that cannot be split is passed over, not cut at its last colon.
  for (const char* bad : {"socks5://fe80::1", "fe80::1", "socks5://a:b:1"}) {
    env.Set("SOCKS_SERVER", bad);
    dialer = FromEnvironment();
    socks = dynamic_cast<Socks5*>(dialer.get());
    ASSERT_NE(socks, nullptr) << bad;
    EXPECT_EQ(socks->addr(), "proxy.test:1081") << bad;
  }
  env.Set("SOCKS_SERVER", "socks5://first.test:1082");

  // With no_proxy (NO_PROXY empty) the dialer is a bypass list.
  env.Set("no_proxy", "*.internal.test");
  auto per_host = std::dynamic_pointer_cast<PerHost>(FromEnvironment());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(per_host->DialerFor("db.internal.test"), DirectDialer());
  EXPECT_NE(dynamic_cast<Socks5*>(per_host->DialerFor("www.test").get()), nullptr);
}

// ---- The SOCKS5 exchange against a scripted proxy -------------------------------------------

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

struct Exchange {
  std::string greeting;  // what the client sent first
  std::string rest;      // everything after the greeting reply, until the client closed
};

// A SOCKS5 proxy that reads the greeting, answers with `method_reply`, and then answers the
// rest with `rest_reply` once `rest_len` bytes arrived (0: answers nothing more). Then it hangs
// up, or with hang_up false records what else comes until the client closes.
std::unique_ptr<ScriptedPeer> Proxy(Exchange* seen, std::string method_reply, std::size_t rest_len,
                                    std::string rest_reply, bool hang_up = false) {
  return std::make_unique<ScriptedPeer>([=](int fd) {
    std::string head = ScriptedPeer::ReadN(fd, 2);
    if (head.size() != 2) return;
    seen->greeting = head + ScriptedPeer::ReadN(fd, static_cast<unsigned char>(head[1]));
    ScriptedPeer::WriteAll(fd, method_reply);
    if (rest_len > 0) {
      seen->rest = ScriptedPeer::ReadN(fd, rest_len);
      ScriptedPeer::WriteAll(fd, rest_reply);
    }
    if (!hang_up) seen->rest += ScriptedPeer::ReadToEnd(fd);
  });
}

std::shared_ptr<Dialer> Plain() { return std::make_shared<PlainDialer>(); }

// A deadline that turns a script that disagrees with the client into a failure, not a hang.
Context Soon() { return Context{Clock::now() + std::chrono::seconds(10)}; }

const std::string kOkReplyV4 = Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});
const std::string kConnect127 = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});  // port 8080

TEST(Socks5Test, RefusalsAndProtocolErrors) {
  struct Case {
    const char* name;
    std::string method_reply;
    std::size_t rest_len;
    std::string rest_reply;
    std::string user, password;
    std::string want;  // after "proxy: "; %s stands for the proxy's address
    bool hang_up = false;
  };
  const Case cases[] = {
      {"method 255", Bytes({5, 255}), 0, "", "u", "p",
       "SOCKS5 proxy at %s requires authentication"},
      {"bad version", Bytes({4, 0}), 0, "", "", "", "SOCKS5 proxy at %s has unexpected version 4"},
      {"refused", Bytes({5, 0}), 10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "", "",
       "SOCKS5 proxy at %s failed to connect: connection refused"},
      {"code 12", Bytes({5, 0}), 10, Bytes({5, 12, 0, 1, 0, 0, 0, 0, 0, 0}), "", "",
       "SOCKS5 proxy at %s failed to connect: unknown error"},
      {"bad address type", Bytes({5, 0}), 10, Bytes({5, 0, 0, 9}), "", "",
       "got unknown address type 9 from SOCKS5 proxy at %s"},
      {"password rejected", Bytes({5, 2}), 8, Bytes({1, 1}), "usr", "pw",
       "SOCKS5 proxy at %s rejected username/password"},
      {"closed after greeting", Bytes({5}), 0, "", "", "",
       "failed to read greeting from SOCKS5 proxy at %s: unexpected EOF", true},
      {"short connect reply", Bytes({5, 0}), 10, Bytes({5, 0}), "", "",
       "failed to read connect reply from SOCKS5 proxy at %s: unexpected EOF", true},
  };
  for (const auto& c : cases) {
    Exchange seen;
    {
      auto peer = Proxy(&seen, c.method_reply, c.rest_len, c.rest_reply, c.hang_up);
      Socks5 socks(c.user, c.password, peer->Addr(), Plain());
      auto [conn, err] = socks.DialContext(Soon(), "tcp", "127.0.0.1:8080");
      std::string want = "proxy: " + c.want;
      want.replace(want.find("%s"), 2, peer->Addr());
      EXPECT_EQ(err.message(), want) << c.name;
      EXPECT_EQ(conn, nullptr) << c.name;
    }  // the peer's script ends only when the client closed its connection
  }
}

TEST(Socks5Test, WireFormOfGreetingAuthAndConnect) {
  const std::string user = "alice", password = "s3cret";
  Exchange seen;
  {
    const std::string auth =
        Bytes({1, 5}) + user + Bytes({static_cast<int>(password.size())}) + password;
    auto peer = std::make_unique<ScriptedPeer>([&](int fd) {
      seen.greeting = ScriptedPeer::ReadN(fd, 4);
      ScriptedPeer::WriteAll(fd, Bytes({5, 2}));
      seen.rest = ScriptedPeer::ReadN(fd, auth.size());
      ScriptedPeer::WriteAll(fd, Bytes({1, 0}));
      seen.rest += ScriptedPeer::ReadN(fd, 5 + 9 + 2);  // 5, 1, 0, type, length; name; port
      ScriptedPeer::WriteAll(fd, Bytes({5, 0, 0, 3, 4}) + "bind" + Bytes({0, 80}) + "payload");
      seen.rest += ScriptedPeer::ReadToEnd(fd);
    });
    Socks5 socks(user, password, peer->Addr(), Plain());
    auto [conn, err] = socks.DialContext(Soon(), "tcp", "db.ombrix:443");
    ASSERT_FALSE(err) << err.message();
    // The tunnel carries the bytes after the reply.
    char buf[7];
    ASSERT_FALSE(ReadFull(*conn, buf, sizeof buf));
    EXPECT_EQ(std::string(buf, sizeof buf), "payload");
    EXPECT_FALSE(conn->Write("hello", 5).err);
    EXPECT_FALSE(conn->Close());
    conn.reset();
    peer.reset();
    EXPECT_EQ(seen.greeting, Bytes({5, 2, 0, 2}));
    EXPECT_EQ(seen.rest, auth + Bytes({5, 1, 0, 3, 9}) + "db.ombrix" + Bytes({1, 0xbb}) + "hello");
  }
}

TEST(Socks5Test, DestinationForms) {
  struct Case {
    std::string user, address, want_greeting, want_request;
  };
  const std::string long_user(256, 'u');
  const Case cases[] = {
      // Method 0 chosen: the request follows without authentication although a user was given.
      {"bob", "127.0.0.1:8080", Bytes({5, 2, 0, 2}), kConnect127},
      // A user name of 256 bytes cannot be sent: no authentication is offered.
      {long_user, "127.0.0.1:8080", Bytes({5, 1, 0}), kConnect127},
      {"", "[::ffff:127.0.0.1]:8080", Bytes({5, 1, 0}), kConnect127},
      {"", "[2001:db8::1]:8080", Bytes({5, 1, 0}),
       Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90})},
  };
  for (const auto& c : cases) {
    Exchange seen;
    {
      auto peer = Proxy(&seen, Bytes({5, 0}), c.want_request.size(), kOkReplyV4);
      Socks5 socks(c.user, "pw", peer->Addr(), Plain());
      auto [conn, err] = socks.DialContext(Soon(), "tcp", c.address);
      EXPECT_FALSE(err) << c.address << ": " << err.message();
    }
    EXPECT_EQ(seen.greeting, c.want_greeting) << c.address;
    EXPECT_EQ(seen.rest, c.want_request) << c.address;
  }
}

TEST(Socks5Test, RejectsBeforeOrWithoutTalkingToTheProxy) {
  Exchange seen;
  auto peer = Proxy(&seen, Bytes({5, 0}), 0, "");
  Socks5 socks("", "", peer->Addr(), Plain());

  EXPECT_EQ(socks.Dial("udp", "127.0.0.1:53").err.message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
  EXPECT_EQ(socks.Dial("tcp", "127.0.0.1:http").err.message(),
            "proxy: failed to parse port number: http");
  EXPECT_EQ(socks.Dial("tcp", "127.0.0.1:65536").err.message(),
            "proxy: port number out of range: 65536");

  // A name of 256 bytes fails before the connect request, and the proxy connection is closed:
  // the peer sees the end of the stream right after the greeting.
  const std::string long_name(256, 'a');
  EXPECT_EQ(socks.Dial("tcp", long_name + ":80").err.message(),
            "proxy: destination hostname too long: " + long_name);
  peer.reset();
  EXPECT_EQ(seen.greeting, Bytes({5, 1, 0}));
  EXPECT_EQ(seen.rest, "");

  // The forward dialer's error comes back unchanged.
  auto forward = std::make_shared<RecordingDialer>();
  Socks5 unreachable("", "", "10.9.8.7:1080", forward);
  EXPECT_EQ(unreachable.Dial("tcp", "a.test:80").err.message(), "recording dialer");
  EXPECT_EQ(forward->calls, std::vector<std::string>{"10.9.8.7:1080"});
}

TEST(Socks5Test, ContextDeadlineBoundsASilentProxy) {
  Exchange seen;
  chan::Signal release;
  auto peer = std::make_unique<ScriptedPeer>([&](int fd) {
    seen.greeting = ScriptedPeer::ReadN(fd, 3);
    release.Wait();  // never answers until the test is done
  });
  Socks5 socks("", "", peer->Addr(), Plain());
  Context ctx{Clock::now() + std::chrono::milliseconds(200)};
  auto [conn, err] = socks.DialContext(ctx, "tcp", "127.0.0.1:8080");
  EXPECT_THAT(err.message(), HasSubstr("failed to read greeting from SOCKS5 proxy at "));
  EXPECT_THAT(err.message(), HasSubstr("i/o timeout"));
  release.Fire();
}

}  // namespace
}  // namespace om::proxy
