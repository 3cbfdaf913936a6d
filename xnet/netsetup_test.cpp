#include "xnet/netsetup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "xnet/dial.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"
#include "xnet/testing/env_guard.h"
#include "xnet/testing/peers.h"
#include "xnet/testing/process.h"
#include "xnet/transport.h"
#include "xnet/url.h"

namespace om::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpServer;
using ::testing::Not;
using testing::Process;
using testing::ServerReply;
using testing::ServerRequest;
using testing::TempDir;

using testing::EnvGuard;

// Every test leaves the process with a plain transport behind.
class NetTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_FALSE(NetSetup("", false, false)); }
};

ServerReply Text(std::string body) {
  ServerReply r;
  r.body = std::move(body);
  return r;
}

Result<Response> Fetch(const std::string& url, Duration timeout = 10s) {
  Request req;
  req.url = url;
  return Do(req, timeout);
}

// openssl s_server with a self-signed certificate for localhost; answers GET with a status page.
class TlsServer {
 public:
  explicit TlsServer(const std::string& san = "DNS:localhost")
      : cert_(testing::MakeSelfSigned(dir_, "localhost", san)), port_(testing::FreePort()) {
    proc_ = std::make_unique<Process>(std::vector<std::string>{
        "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
        cert_.cert_path, "-key", cert_.key_path, "-www", "-quiet"});
    EXPECT_TRUE(testing::WaitForPort(port_));
  }
  int port() const { return port_; }
  std::string Url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(port_) + "/";
  }
  const std::string& cert_path() const { return cert_.cert_path; }

 private:
  TempDir dir_;
  testing::SelfSigned cert_;
  int port_;
  std::unique_ptr<Process> proc_;
};

class TinyProxy {
 public:
  explicit TinyProxy(int connect_port, const std::string& basic_auth = "")
      : port_(testing::FreePort()) {
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " +
                       std::to_string(connect_port) + "\nLogLevel Critical\nMaxClients 20\n";
    if (!basic_auth.empty()) conf += "BasicAuth " + basic_auth + "\n";
    dir_.Write("tinyproxy.conf", conf);
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.File("tinyproxy.conf")});
    EXPECT_TRUE(testing::WaitForPort(port_));
  }
  std::string Url(const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") +
           "127.0.0.1:" + std::to_string(port_);
  }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> proc_;
};

class MicroSocks {
 public:
  MicroSocks(const std::string& user = "", const std::string& password = "")
      : port_(testing::FreePort()) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    proc_ = std::make_unique<Process>(argv);
    EXPECT_TRUE(testing::WaitForPort(port_));
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Stop() { proc_->Stop(); }

 private:
  int port_;
  std::unique_ptr<Process> proc_;
};

TEST_F(NetTest, ProxyUriErrorsKeepTheTransportAndHideThePassword) {
  ASSERT_FALSE(NetSetup("", false, false));
  const auto before = DefaultTransport();
  struct Case {
    std::string uri, err;
  };
  const Case cases[] = {
      {"ftp://proxy.test:21", "unknown scheme ftp"},
      {"proxy.test:3128", "unknown scheme proxy.test"},
      {"http://user:secret@proxy.test:bad",
       R"(parse "http://user:xxxxx@proxy.test:bad": invalid port ":bad" after host)"},
      {"socks5://user:secret@proxy.test:70000", "proxy: invalid port in proxy.test:70000"},
      {"socks5://user:secret@/", "proxy: invalid URL"},
      {"socks5://user:secret@fe80::1", "proxy: invalid Host fe80::1"},
      {"socks5://127.0.0.1:", "proxy: invalid port in 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetSetup(c.uri, false, false).message(), c.err) << c.uri;
  }
  EXPECT_EQ(DefaultTransport(), before);
  // The direct dialer with the time limits is in place even so.
  EXPECT_NE(dynamic_cast<TimeoutCapableDialer*>(proxy::DirectDialer().get()), nullptr);
}

TEST(ProxySelectorTest, FixedProxyExceptLinkLocal) {
  auto [proxy_url, err] = ParseUrl("http://proxy.test:3128");
  ASSERT_FALSE(err);
  const auto sel = ProxySelector::Fixed(proxy_url);
  for (const char* target : {"https://api.ombrix.test/api", "http://10.0.0.1/", "http://127.0.0.1/",
                             "http://169.25.0.1/"}) {
    auto [u, e] = ParseUrl(target);
    auto [chosen, choose_err] = sel.For(u);
    ASSERT_TRUE(chosen.has_value()) << target;
    EXPECT_EQ(chosen->String(), "http://proxy.test:3128") << target;
  }
  for (const char* target :
       {"http://169.254.169.254/latest/api/token", "http://169.254.170.2:80/v2"}) {
    auto [u, e] = ParseUrl(target);
    EXPECT_EQ(sel.For(u).value, std::nullopt) << target;
  }
}

TEST(ProxySelectorTest, EnvironmentRules) {
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "http://secure.proxy:3128"},
      {"http_proxy", "plain.proxy:8080"},  // no scheme: an HTTP proxy
      {"no_proxy", " .corp.test, example.test,10.0.0.0/8, 192.0.2.7:8443,*.wild.test, 2001:db8::5"},
  };
  auto getenv = [&](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
  const auto sel = ProxySelector::FromEnvironment(getenv);
  const std::string secure = "http://secure.proxy:3128", plain = "http://plain.proxy:8080";
  struct Case {
    std::string target, want;  // want empty: direct
  };
  const Case cases[] = {
      {"https://api.ombrix.test/", secure}, {"http://api.ombrix.test/", plain},
      {"http://localhost:8080/", ""},       {"http://127.0.0.5/", ""},
      {"https://[::1]:8443/", ""},          {"http://a.corp.test/", ""},
      {"http://corp.test/", plain},  // ".zone": subdomains only
      {"http://example.test/", ""},         {"http://sub.example.test/", ""},
      {"http://badexample.test/", plain},   {"http://10.2.3.4/", ""},
      {"https://192.0.2.7:8443/", ""},      {"https://192.0.2.7/", secure},  // another port
      {"http://x.wild.test/", ""},          {"http://wild.test/", plain},
      {"http://A.CORP.TEST/", ""},          {"https://[2001:db8::5]/", ""},
  };
  for (const auto& c : cases) {
    auto [u, e] = ParseUrl(c.target);
    ASSERT_FALSE(e) << c.target;
    auto [chosen, err] = sel.For(u);
    ASSERT_FALSE(err) << c.target;
    EXPECT_EQ(chosen ? chosen->String() : "", c.want) << c.target;
  }

  env["NO_PROXY"] = "*";
  auto [u, e] = ParseUrl("https://api.ombrix.test/");
  EXPECT_EQ(ProxySelector::FromEnvironment(getenv).For(u).value, std::nullopt);

  // An unusable value is an error at request time that never shows the password.
  env = {{"HTTPS_PROXY", "http://u:secret@proxy\x01.test"}};
  auto [none, bad] = ProxySelector::FromEnvironment(getenv).For(u);
  EXPECT_THAT(bad.message(), HasSubstr("invalid proxy address \"http://u:xxxxx@proxy\\x01.test\""));
  EXPECT_THAT(bad.message(), Not(HasSubstr("secret")));
}

TEST_F(NetTest, SelfSignedCertificateRefusedUnlessVerificationIsOff) {
  TlsServer tls;
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_THAT(Fetch(tls.Url()).err.message(),
              HasSubstr("tls: failed to verify certificate: x509: self-signed certificate"));

  ASSERT_FALSE(NetSetup("", false, true));
  auto [res, err] = Fetch(tls.Url());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status_code, 200);

  // The embedded roots replace the system's: still refused.
  ASSERT_FALSE(NetSetup("", true, false));
  EXPECT_THAT(Fetch(tls.Url()).err.message(), HasSubstr("tls: failed to verify certificate"));

  // Both: no verification at all, embedded roots installed all the same.
  ASSERT_FALSE(NetSetup("", true, true));
  EXPECT_FALSE(Fetch(tls.Url()).err);
  EXPECT_EQ(LoadCaRootCerts(), 0);
}

TEST_F(NetTest, TrustedCertificateIsCheckedAgainstTheHostName) {
  TlsServer tls("DNS:localhost");
  EnvGuard env;
  env.Set("SSL_CERT_FILE", tls.cert_path());  // the system roots, as OpenSSL finds them
  ASSERT_FALSE(NetSetup("", false, false));
  auto [res, err] = Fetch(tls.Url("localhost"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status_code, 200);
  EXPECT_THAT(Fetch(tls.Url("127.0.0.1")).err.message(),
              HasSubstr("tls: failed to verify certificate: x509: IP address mismatch"));
}

// The file name under which OpenSSL's hashed directory holds a certificate: "<subject hash>.0".
std::string HashedName(const std::string& cert_path) {
  FILE* f = std::fopen(cert_path.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return "";
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// Without a bundle file named in the environment, a hashed directory of roots serves alone;
// without hashed roots, or with a file named, the default paths apply.
TEST_F(NetTest, SystemRootsFromTheHashedDirectoryUnlessAFileIsNamed) {
  TlsServer tls("DNS:localhost");
  TempDir hashed, other;
  const std::string name = HashedName(tls.cert_path());
  ASSERT_FALSE(name.empty());
  std::filesystem::copy_file(tls.cert_path(), hashed.File(name));
  other.Write("README", "no roots here");

  EnvGuard env;
  env.Unset("SSL_CERT_FILE");
  env.Set("SSL_CERT_DIR", hashed.path());
  ASSERT_FALSE(NetSetup("", false, false));
  auto [res, err] = Fetch(tls.Url("localhost"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.status_code, 200);

  // A directory without hashed roots: the default paths, whose system bundle lacks this root.
  env.Set("SSL_CERT_DIR", other.path());
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_THAT(Fetch(tls.Url("localhost")).err.message(),
              HasSubstr("tls: failed to verify certificate"));

  // A named file is read as before.
  env.Set("SSL_CERT_FILE", tls.cert_path());
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_FALSE(Fetch(tls.Url("localhost")).err);
}

TEST_F(NetTest, EmbeddedRootsLoadOncePerTransport) {
  ASSERT_FALSE(NetSetup("", false, false));
  const int first = LoadCaRootCerts();
  EXPECT_GT(first, 100);
  EXPECT_EQ(LoadCaRootCerts(), 0);
  // A new transport set up with the override gets the same roots without parsing again.
  ASSERT_FALSE(NetSetup("", true, false));
  EXPECT_EQ(LoadCaRootCerts(), 0);
}

TEST_F(NetTest, HttpProxyForwardsAndTunnels) {
  HttpServer server([](const ServerRequest&) { return Text("via proxy"); });
  TlsServer tls;
  TinyProxy proxy(tls.port());

  ASSERT_FALSE(NetSetup(proxy.Url(), false, true));
  auto [res, err] = Fetch(server.Url("/p?q=1"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.body, "via proxy");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/p?q=1");
  ASSERT_EQ(seen[0].headers.count("via"), 1u);
  EXPECT_THAT(seen[0].headers.at("via"), HasSubstr("tinyproxy"));

  // HTTPS through a CONNECT tunnel.
  auto [tunnelled, err2] = Fetch(tls.Url("127.0.0.1"));
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(tunnelled.status_code, 200);

  // A port the proxy does not tunnel to.
  EXPECT_THAT(
      Fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/").err.message(),
      HasSubstr("proxy refused CONNECT to 127.0.0.1:" + std::to_string(server.port()) + ": 403"));
}

TEST_F(NetTest, HttpProxyCredentials) {
  HttpServer server([](const ServerRequest&) { return Text("ok"); });
  TinyProxy proxy(443, "alice s3cret");
  ASSERT_FALSE(NetSetup(proxy.Url("alice:s3cret"), false, false));
  auto [res, err] = Fetch(server.Url());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.body, "ok");

  ASSERT_FALSE(NetSetup(proxy.Url("alice:wrong"), false, false));
  auto [denied, err2] = Fetch(server.Url());
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(denied.status_code, 401);  // tinyproxy's answer to bad credentials
}

TEST_F(NetTest, SocksProxyWithAndWithoutCredentials) {
  HttpServer server([](const ServerRequest&) { return Text("socks"); });
  {
    MicroSocks socks;
    ASSERT_FALSE(NetSetup("socks5://" + socks.Addr(), false, false));
    auto [res, err] = Fetch(server.Url());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.body, "socks");
  }
  MicroSocks socks("bob", "hunter2");
  ASSERT_FALSE(NetSetup("socks://bob:hunter2@" + socks.Addr(), false, false));
  auto [res, err] = Fetch(server.Url());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.body, "socks");

  ASSERT_FALSE(NetSetup("socks5://bob:wrong@" + socks.Addr(), false, false));
  auto wrong = Fetch(server.Url()).err.message();
  EXPECT_THAT(wrong,
              HasSubstr("proxy: SOCKS5 proxy at " + socks.Addr() + " rejected username/password"));
  EXPECT_THAT(wrong, Not(HasSubstr("wrong")));

  ASSERT_FALSE(NetSetup("socks5://" + socks.Addr(), false, false));
  EXPECT_THAT(Fetch(server.Url()).err.message(),
              HasSubstr("proxy: SOCKS5 proxy at " + socks.Addr() + " requires authentication"));
}

TEST_F(NetTest, AutoUsesTheSocksProxyOfTheEnvironment) {
  HttpServer server([](const ServerRequest&) { return Text("auto"); });
  MicroSocks socks;
  EnvGuard env;
  for (const char* n : {"SOCKS_SERVER", "all_proxy", "NO_PROXY", "no_proxy"}) env.Unset(n);
  env.Set("ALL_PROXY", socks.Addr());
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_FALSE(Fetch(server.Url()).err);

  // With the proxy gone, requests fail at the proxy: they were going through it.
  socks.Stop();
  EXPECT_THAT(Fetch(server.Url()).err.message(),
              HasSubstr("dial tcp " + socks.Addr() + ": connect: connection refused"));

  // Unless NO_PROXY lets them past it.
  env.Set("NO_PROXY", "127.0.0.0/8");
  ASSERT_FALSE(NetSetup("auto", false, false));
  EXPECT_FALSE(Fetch(server.Url()).err);
}

}  // namespace
}  // namespace om::xnet

namespace om::xnet {
namespace {

// A name for 127.0.0.1 that is not written as a loopback address (the decimal form of the IPv4
// address, which the proxy resolves without asking DNS): loopback targets never use a proxy, and
// the proxy must be seen to carry these requests.
std::string LoopbackByNumber(int port) { return "2130706433:" + std::to_string(port); }

// The server's certificate as PEM text.
std::string CertPem(const TlsServer& tls) {
  std::FILE* f = std::fopen(tls.cert_path().c_str(), "rb");
  std::string pem(1 << 16, '\0');
  pem.resize(std::fread(pem.data(), 1, pem.size(), f));
  std::fclose(f);
  return pem;
}

TEST_F(NetTest, BeforeTheSetUpProxiesComeFromTheEnvironment) {
  HttpServer server([](const ServerRequest&) { return Text("ok"); });
  TinyProxy proxy(443);
  const std::string target = "http://" + LoopbackByNumber(server.port()) + "/p";
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    bool via_proxy;
  };
  const std::vector<Row> rows = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.Url()}}, true},
      {"http_proxy", {{"http_proxy", proxy.Url()}}, true},
      {"NO_PROXY names the host", {{"HTTP_PROXY", proxy.Url()}, {"NO_PROXY", "2130706433"}}, false},
      {"no_proxy *", {{"http_proxy", proxy.Url()}, {"no_proxy", "*"}}, false},
      {"HTTPS_PROXY alone serves https only", {{"HTTPS_PROXY", proxy.Url()}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvGuard env;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.Unset(name);
    }
    for (const auto& [k, v] : row.env) env.Set(k.c_str(), v);
    SetDefaultTransport(nullptr);  // as at start, before NetSetup: the platform's default
    const size_t before = server.requests().size();
    auto [res, err] = Fetch(target);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.body, "ok");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().headers.count("via") == 1, row.via_proxy);
  }
  // After the set-up with no proxy the same environment is ignored.
  EnvGuard env;
  env.Set("HTTP_PROXY", proxy.Url());
  ASSERT_FALSE(NetSetup("", false, false));
  ASSERT_FALSE(Fetch(target).err);
  EXPECT_EQ(server.requests().back().headers.count("via"), 0u);
}

TEST_F(NetTest, BeforeTheSetUpHttpsGoesThroughTheEnvironmentsConnectProxy) {
  TlsServer tls("DNS:2130706433");
  const std::string pem = CertPem(tls);
  Request req;
  req.url = "https://" + LoopbackByNumber(tls.port()) + "/";
  for (const bool tunnel_allowed : {true, false}) {
    SCOPED_TRACE(tunnel_allowed);
    // A proxy that tunnels only to the server's port, or only to another one.
    TinyProxy proxy(tunnel_allowed ? tls.port() : tls.port() + 1);
    EnvGuard env;
    for (const char* name : {"HTTPS_PROXY", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env.Unset(name);
    }
    env.Set("https_proxy", proxy.Url());
    SetDefaultTransport(nullptr);  // as at start, before NetSetup
    auto trusting = DefaultTransport()->WithTrustedRoots(pem);
    ASSERT_FALSE(trusting.err) << trusting.err.message();
    auto res = trusting.value->RoundTrip(req, 10s);
    if (tunnel_allowed) {
      ASSERT_FALSE(res.err) << res.err.message();
      EXPECT_EQ(res.value.status_code, 200);
    } else {
      EXPECT_THAT(res.err.message(), HasSubstr("proxy refused CONNECT to 2130706433:"));
    }
  }
}

TEST_F(NetTest, ASiblingTransportTrustsItsOwnRootsAlone) {
  TlsServer tls("DNS:localhost");
  const std::string pem = CertPem(tls);
  ASSERT_FALSE(NetSetup("", false, false));
  auto sibling = DefaultTransport()->WithTrustedRoots(pem);
  ASSERT_FALSE(sibling.err) << sibling.err.message();
  Request req;
  req.url = tls.Url("localhost");
  auto trusted = sibling.value->RoundTrip(req, 10s);
  ASSERT_FALSE(trusted.err) << trusted.err.message();
  EXPECT_EQ(trusted.value.status_code, 200);
  // The name is still checked, and the process-wide transport still refuses the certificate.
  req.url = tls.Url("127.0.0.1");
  EXPECT_THAT(sibling.value->RoundTrip(req, 10s).err.message(),
              HasSubstr("tls: failed to verify certificate"));
  EXPECT_THAT(Fetch(tls.Url("localhost")).err.message(),
              HasSubstr("tls: failed to verify certificate: x509: self-signed certificate"));
  // A sibling of a transport that verifies nothing verifies nothing either.
  ASSERT_FALSE(NetSetup("", false, true));
  req.url = tls.Url("127.0.0.1");
  EXPECT_FALSE(DefaultTransport()->WithTrustedRoots(pem).value->RoundTrip(req, 10s).err);

  EXPECT_EQ(DefaultTransport()->WithTrustedRoots("no certificate here").err.message(),
            "no certificate in the PEM text");
}

}  // namespace
}  // namespace om::xnet
