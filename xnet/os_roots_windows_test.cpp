// The system's chain engine judging servers on Windows: a chain to a root of the system's store is
// accepted, whenever the root arrived there; a wrong name, a stranger's root, an expired
// certificate or a chain short of a root are refused with the system's own reason; the embedded
// roots and skip-certs leave the system out. The peer is an OpenSSL server in the test, on
// loopback, with certificates the test makes; its roots and intermediates go into the current
// user's registry stores for the length of the suite (Windows asks the user before taking a
// root there; wine does not).
//
// Wine's chain engine reads the system's stores once, at the first chain a process builds: what
// a test puts there later is not seen. The suite therefore stores what it needs before any
// handshake, and the one case about a root that arrives late runs only as the first handshake of
// its process (CTest runs every case in a process of its own).
#include <windows.h>
// After windows.h, whose types it uses, and before OpenSSL.
#include <wincrypt.h>
//
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"
#include "xnet/http.h"
#include "xnet/netsetup.h"
#include "xnet/testing/peers.h"
#include "xnet/transport.h"

namespace om::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::Eq;
using testing::ScriptedPeer;
using ::testing::StartsWith;

constexpr char kRefused[] = "tls: failed to verify certificate: x509: ";

// A certificate and its key.
struct Cert {
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;
};

struct CertSpec {
  std::string name;                                     // the subject's common name
  std::vector<std::pair<int, std::string>> extensions;  // as openssl.cnf writes them
  long valid_from = -3600;                              // seconds from now
  long valid_to = 86400;
};

const std::vector<std::pair<int, std::string>> kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

std::vector<std::pair<int, std::string>> ServerExtensions(const std::string& san) {
  return {{NID_basic_constraints, "critical,CA:FALSE"},
          {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
          {NID_ext_key_usage, "serverAuth"},
          {NID_subject_key_identifier, "hash"},
          {NID_subject_alt_name, san}};
}

// A certificate signed by `issuer`, or by itself without one.
Cert Issue(const CertSpec& spec, const Cert* issuer = nullptr) {
  Cert c{std::shared_ptr<X509>(X509_new(), X509_free),
         std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free)};
  X509* x = c.x509.get();
  X509_set_version(x, 2);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x), spec.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.valid_to);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer->x509.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  X509_set_pubkey(x, c.key.get());
  auto extensions = spec.extensions;
  if (issuer) extensions.emplace_back(NID_authority_key_identifier, "keyid:always");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EXPECT_GT(X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256()), 0);
  return c;
}

// A certificate in one of the current user's system stores ("ROOT", "CA") while the object
// lives. Through the registry provider: wine's system-store provider keeps a root added through
// it in memory only.
class InUserStore {
 public:
  InUserStore(const wchar_t* store_name, const Cert& cert) : store_name_(store_name) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.x509.get(), &der);
    der_.assign(der, der + std::max(n, 0));
    OPENSSL_free(der);
    HCERTSTORE store = Open();
    EXPECT_NE(store, nullptr) << win32::ErrorText(::GetLastError());
    if (store == nullptr) return;
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der_.data(),
                                                   static_cast<DWORD>(der_.size()),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
        << win32::ErrorText(::GetLastError());
    ::CertCloseStore(store, 0);
  }
  ~InUserStore() {
    HCERTSTORE store = Open();
    if (store == nullptr) return;
    const CERT_CONTEXT* mine = ::CertCreateCertificateContext(X509_ASN_ENCODING, der_.data(),
                                                              static_cast<DWORD>(der_.size()));
    if (mine != nullptr) {
      const CERT_CONTEXT* found = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                               CERT_FIND_EXISTING, mine, nullptr);
      if (found != nullptr) ::CertDeleteCertificateFromStore(found);  // frees `found`
      ::CertFreeCertificateContext(mine);
    }
    ::CertCloseStore(store, 0);
  }
  InUserStore(const InUserStore&) = delete;
  InUserStore& operator=(const InUserStore&) = delete;

 private:
  HCERTSTORE Open() const {
    return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                           store_name_);
  }
  const wchar_t* store_name_;
  std::vector<unsigned char> der_;
};

// An HTTPS server on 127.0.0.1 presenting `leaf` and the intermediates given; answers every
// request with "ok" and closes.
class TlsPeer {
 public:
  TlsPeer(const Cert& leaf, const std::vector<const Cert*>& intermediates)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_use_certificate(ctx_.get(), leaf.x509.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key.get());
    for (const Cert* c : intermediates) SSL_CTX_add1_chain_cert(ctx_.get(), c->x509.get());
    peer_ = std::make_unique<ScriptedPeer>([this](int fd) { Serve(fd); });
  }
  std::string Url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(peer_->port()) + "/";
  }

 private:
  void Serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[1024];
      int n = 0;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<ScriptedPeer> peer_;  // last: stopped before the context goes
};

// Matches the refusal of a chain for the system's reason `code`: the system's message where it
// has one (wine has none for most), and the code.
::testing::Matcher<std::string> RefusedFor(HRESULT code) {
  const auto number = static_cast<DWORD>(code);
  const std::string hex = fmt::Sprintf("(0x%08X)", number);
  const std::string text = win32::ErrorText(number);
  if (text == "Windows error " + std::to_string(number)) {
    return AllOf(StartsWith(kRefused), EndsWith(hex));
  }
  return Eq(kRefused + LowerInitial(text) + " " + hex);
}

bool handshake_seen = false;  // whether this process has checked a server's chain yet

// What a request to `url` gives: "ok" or the error.
std::string Fetch(const std::string& url) {
  handshake_seen = true;
  Request req;
  req.url = url;
  auto [res, err] = Do(req, 20s);
  if (!err) return res.body;
  // The transport names the request first (Get "https://...": ...); the cases compare the reason.
  std::string message = err.message();
  const auto end = message.find("\": ");
  if (message.rfind("Get \"", 0) == 0 && end != std::string::npos) message.erase(0, end + 3);
  return message;
}

// A root of the system's store, an intermediate it signs which servers send, another the
// system's "CA" store holds, and a server certificate each intermediate signs.
class SystemTrustTest : public ::testing::Test {
 protected:
  struct Pki {
    Cert root = Issue({"om test root", kCaExtensions});
    Cert sent = Issue({"om test intermediate", kCaExtensions}, &root);
    Cert held = Issue({"om test intermediate held", kCaExtensions}, &root);
    Cert server = Issue({"localhost", ServerExtensions("DNS:localhost,IP:127.0.0.1")}, &sent);
    Cert server_of_held =
        Issue({"localhost", ServerExtensions("DNS:localhost,IP:127.0.0.1")}, &held);
    InUserStore root_stored{L"ROOT", root};
    InUserStore held_stored{L"CA", held};
  };
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void TearDown() override { ASSERT_FALSE(NetSetup("", false, false)); }

  static Pki* pki_;
};
SystemTrustTest::Pki* SystemTrustTest::pki_ = nullptr;

TEST_F(SystemTrustTest, ChainToARootOfTheStoreIsAcceptedByNameAndAddress) {
  TlsPeer peer(pki_->server, {&pki_->sent});
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_EQ(Fetch(peer.Url("localhost")), "ok");
  EXPECT_EQ(Fetch(peer.Url("127.0.0.1")), "ok");
}

// The system's store is read when a server is checked, not when the transport is made: a root
// that arrives later (as Windows fetches roots on demand) is trusted.
TEST_F(SystemTrustTest, RootThatArrivesAfterTheTransportIsMadeIsTrusted) {
  if (handshake_seen) GTEST_SKIP() << "wine's chain engine has read the stores already";
  const Cert late_root = Issue({"om test late root", kCaExtensions});
  const Cert server = Issue({"localhost", ServerExtensions("DNS:localhost")}, &late_root);
  TlsPeer peer(server, {});
  ASSERT_FALSE(NetSetup("", false, false));
  InUserStore root(L"ROOT", late_root);
  EXPECT_EQ(Fetch(peer.Url("localhost")), "ok");
}

// The chain engine completes a chain from the system's stores: an intermediate the server leaves
// out is taken from those the system holds (as one it fetched earlier would be).
TEST_F(SystemTrustTest, IntermediateLeftOutIsTakenFromTheSystem) {
  TlsPeer peer(pki_->server_of_held, {});
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_EQ(Fetch(peer.Url("localhost")), "ok");
}

TEST_F(SystemTrustTest, RefusalsCarryTheSystemsReason) {
  const Cert stranger_root = Issue({"om stranger root", kCaExtensions});
  const Cert stranger = Issue({"localhost", ServerExtensions("DNS:localhost")}, &stranger_root);
  const Cert elsewhere = Issue({"elsewhere", ServerExtensions("DNS:elsewhere.test")}, &pki_->sent);
  CertSpec old_spec{"localhost", ServerExtensions("DNS:localhost")};
  old_spec.valid_from = -3 * 86400;
  old_spec.valid_to = -86400;
  const Cert expired = Issue(old_spec, &pki_->sent);
  // A server's certificate is no authority: what it signs is refused.
  const Cert by_server = Issue({"localhost", ServerExtensions("DNS:localhost")}, &pki_->server);
  struct Case {
    const char* what;
    const Cert& leaf;
    std::vector<const Cert*> sent;
    HRESULT reason;
  };
  const Case cases[] = {
      {"another host's name", elsewhere, {&pki_->sent}, CERT_E_CN_NO_MATCH},
      {"a root the system does not trust", stranger, {&stranger_root}, CERT_E_UNTRUSTEDROOT},
      {"no way to a root", pki_->server, {}, CERT_E_CHAINING},
      {"expired", expired, {&pki_->sent}, CERT_E_EXPIRED},
      {"signed by a server", by_server, {&pki_->server, &pki_->sent}, TRUST_E_BASIC_CONSTRAINTS},
  };
  ASSERT_FALSE(NetSetup("", false, false));
  for (const Case& c : cases) {
    TlsPeer peer(c.leaf, c.sent);
    EXPECT_THAT(Fetch(peer.Url("localhost")), RefusedFor(c.reason)) << c.what;
  }
  // An address is matched against the certificate's addresses, in OpenSSL's words.
  TlsPeer by_name(elsewhere, {&pki_->sent});
  EXPECT_EQ(Fetch(by_name.Url("127.0.0.1")), std::string(kRefused) + "IP address mismatch");
}

// The embedded roots replace the system's trust: OpenSSL checks against them alone, so a root of
// the system's store counts for nothing. Without verification, anything goes.
TEST_F(SystemTrustTest, EmbeddedRootsAndSkipCertsLeaveTheSystemOut) {
  TlsPeer peer(pki_->server, {&pki_->sent});
  ASSERT_FALSE(NetSetup("", true, false));
  EXPECT_EQ(Fetch(peer.Url("localhost")),
            std::string(kRefused) + "unable to get local issuer certificate");

  const Cert stranger_root = Issue({"om stranger root", kCaExtensions});
  const Cert stranger =
      Issue({"elsewhere", ServerExtensions("DNS:elsewhere.test")}, &stranger_root);
  TlsPeer anything(stranger, {});
  for (const bool embedded : {false, true}) {
    ASSERT_FALSE(NetSetup("", embedded, true));
    EXPECT_EQ(Fetch(anything.Url("localhost")), "ok") << embedded;
  }
}

}  // namespace
}  // namespace om::xnet
