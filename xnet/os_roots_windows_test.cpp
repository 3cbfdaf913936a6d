// The system's chain engine judging servers on Windows: a chain to a root of the system's store is
// accepted, whenever the root arrived there; a wrong name, a stranger's root or an expired
// certificate are refused with the system's own reason; the embedded roots and skip-certs leave
// the system out. The peer is an OpenSSL server in the test, on loopback, with certificates the
// test makes; the roots go into the current user's stores for the length of a test (Windows
// asks the user before taking a root there; wine does not).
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

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "xnet/http.h"
#include "xnet/netsetup.h"
#include "xnet/testing/peers.h"
#include "xnet/transport.h"

namespace om::xnet {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ScriptedPeer;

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
// lives.
class InUserStore {
 public:
  InUserStore(const wchar_t* store_name, const Cert& cert) {
    store_ = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                             store_name);
    EXPECT_NE(store_, nullptr) << win32::ErrorText(::GetLastError());
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.x509.get(), &der);
    if (store_ == nullptr || n <= 0) return;
    EXPECT_TRUE(::CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der,
                                                   static_cast<DWORD>(n),
                                                   CERT_STORE_ADD_REPLACE_EXISTING, &added_))
        << win32::ErrorText(::GetLastError());
    OPENSSL_free(der);
  }
  ~InUserStore() {
    if (added_ != nullptr) ::CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_ != nullptr) ::CertCloseStore(store_, 0);
  }
  InUserStore(const InUserStore&) = delete;
  InUserStore& operator=(const InUserStore&) = delete;

 private:
  HCERTSTORE store_ = nullptr;
  const CERT_CONTEXT* added_ = nullptr;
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
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  std::shared_ptr<SSL_CTX> ctx_;
  std::unique_ptr<ScriptedPeer> peer_;  // last: stopped before the context goes
};

// The refusal of a chain for the system's reason `code`, worded as the agent words it.
std::string RefusedFor(HRESULT code) {
  return kRefused + LowerInitial(win32::ErrorText(static_cast<DWORD>(code)));
}

// What a request to `url` gives: "ok" or the error.
std::string Fetch(const std::string& url) {
  Request req;
  req.url = url;
  auto [res, err] = Do(req, 20s);
  if (err) return err.message();
  return res.body;
}

// A root, an intermediate it signs, and server certificates the intermediate signs.
class SystemTrustTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_FALSE(NetSetup("", false, false)); }

  Cert root_ = Issue({"om test root", kCaExtensions});
  Cert intermediate_ = Issue({"om test intermediate", kCaExtensions}, &root_);
  Cert server_ = Issue({"localhost", ServerExtensions("DNS:localhost,IP:127.0.0.1")}, &intermediate_);
};

// The system's store is read when a server is checked, not when the transport is made: a root
// that arrives later (as Windows fetches roots on demand) is trusted from then on.
TEST_F(SystemTrustTest, ChainToARootOfTheStoreIsAcceptedWhenTheRootArrives) {
  TlsPeer peer(server_, {&intermediate_});
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_EQ(Fetch(peer.Url("localhost")), RefusedFor(CERT_E_CHAINING));

  InUserStore root(L"ROOT", root_);
  EXPECT_EQ(Fetch(peer.Url("localhost")), "ok");
  EXPECT_EQ(Fetch(peer.Url("127.0.0.1")), "ok");
}

// The chain engine completes a chain from the system's stores: an intermediate the server leaves
// out is found among the intermediates the system holds (as one fetched earlier would be).
TEST_F(SystemTrustTest, IntermediateLeftOutIsTakenFromTheSystem) {
  InUserStore root(L"ROOT", root_);
  TlsPeer peer(server_, {});
  ASSERT_FALSE(NetSetup("", false, false));
  EXPECT_EQ(Fetch(peer.Url("localhost")), RefusedFor(CERT_E_CHAINING));

  InUserStore intermediate(L"CA", intermediate_);
  EXPECT_EQ(Fetch(peer.Url("localhost")), "ok");
}

TEST_F(SystemTrustTest, RefusalsCarryTheSystemsReason) {
  InUserStore root(L"ROOT", root_);
  const Cert stranger_root = Issue({"om stranger root", kCaExtensions});
  const Cert stranger = Issue({"localhost", ServerExtensions("DNS:localhost")}, &stranger_root);
  const Cert elsewhere = Issue({"elsewhere", ServerExtensions("DNS:elsewhere.test")}, &intermediate_);
  const Cert by_name = Issue({"localhost", ServerExtensions("DNS:localhost")}, &intermediate_);
  CertSpec old_spec{"localhost", ServerExtensions("DNS:localhost,IP:127.0.0.1")};
  old_spec.valid_from = -3 * 86400;
  old_spec.valid_to = -86400;
  const Cert expired = Issue(old_spec, &intermediate_);
  struct Case {
    const char* what;
    const Cert& leaf;
    std::vector<const Cert*> sent;
    std::string host;
    HRESULT reason;
  };
  const Case cases[] = {
      {"another host's name", elsewhere, {&intermediate_}, "localhost", CERT_E_CN_NO_MATCH},
      {"an address not named", by_name, {&intermediate_}, "127.0.0.1", CERT_E_CN_NO_MATCH},
      {"a root the system does not trust", stranger, {&stranger_root}, "localhost",
       CERT_E_UNTRUSTEDROOT},
      {"expired", expired, {&intermediate_}, "localhost", CERT_E_EXPIRED},
  };
  ASSERT_FALSE(NetSetup("", false, false));
  for (const Case& c : cases) {
    TlsPeer peer(c.leaf, c.sent);
    EXPECT_EQ(Fetch(peer.Url(c.host)), RefusedFor(c.reason)) << c.what;
  }
}

// The embedded roots replace the system's trust: OpenSSL checks against them alone, so a root of
// the system's store counts for nothing. Without verification, anything goes.
TEST_F(SystemTrustTest, EmbeddedRootsAndSkipCertsLeaveTheSystemOut) {
  InUserStore root(L"ROOT", root_);
  TlsPeer peer(server_, {&intermediate_});
  ASSERT_FALSE(NetSetup("", false, false));
  ASSERT_EQ(Fetch(peer.Url("localhost")), "ok");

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
