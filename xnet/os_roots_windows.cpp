// On Windows the system's chain engine judges the server's certificate, as Windows' own TLS
// does. Copying the "ROOT" store into OpenSSL would not do: Windows fills that store on demand
// (a root the machine has never needed is fetched when a chain first ends in it) and fetches
// intermediates a server leaves out, so a copy refuses servers every other program on the
// machine accepts.
#include <windows.h>
// After windows.h, whose types it uses, and before OpenSSL, which undefines the names of
// wincrypt.h's that clash with its own (X509_NAME and others).
#include <wincrypt.h>
//
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "xnet/os_roots.h"

namespace om::xnet {
namespace {

// Revocation as browsers check it on Windows: a revocation the system already knows (a CRL or
// OCSP answer in its cache) refuses the chain, nothing is fetched during a handshake, and a
// status nobody knows refuses nothing, so a host without a way out to the CAs still connects.
constexpr DWORD kChainFlags =
    CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
constexpr DWORD kPolicyFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;

struct CloseStore {
  void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
struct FreeCert {
  void operator()(const CERT_CONTEXT* cert) const { ::CertFreeCertificateContext(cert); }
};
struct FreeChain {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using StorePtr = std::unique_ptr<void, CloseStore>;
using CertPtr = std::unique_ptr<const CERT_CONTEXT, FreeCert>;
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, FreeChain>;

HRESULT LastError() { return HRESULT_FROM_WIN32(::GetLastError()); }

// The connection's slot for the code with which the system refused its server (0: it did not).
int RefusalSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// Adds a certificate to a crypt32 store; the store's copy in *added when asked for.
bool AddCert(HCERTSTORE store, X509* cert, const CERT_CONTEXT** added) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return false;
  const BOOL ok = ::CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, der, static_cast<DWORD>(n), CERT_STORE_ADD_USE_EXISTING, added);
  OPENSSL_free(der);
  return ok != FALSE;
}

// The name the connection was made for, as the policy takes it: the host name, or the IP address
// in its text form.
std::wstring ExpectedName(X509_STORE_CTX* sctx) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return win32::Widen(host);
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
  if (ip == nullptr) return {};
  std::wstring name = win32::Widen(ip);
  OPENSSL_free(ip);
  return name;
}

// The system's verdict on the server's chain for `name`: S_OK, or the policy's error.
HRESULT JudgeChain(X509_STORE_CTX* sctx, std::wstring name) {
  // The certificates the server sent, where the chain engine looks for intermediates besides the
  // system's stores.
  StorePtr sent(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!sent) return LastError();
  const CERT_CONTEXT* leaf_ctx = nullptr;
  if (!AddCert(sent.get(), X509_STORE_CTX_get0_cert(sctx), &leaf_ctx)) return LastError();
  CertPtr leaf(leaf_ctx);
  STACK_OF(X509)* chain_sent = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; i < sk_X509_num(chain_sent); ++i) {
    AddCert(sent.get(), sk_X509_value(chain_sent, i), nullptr);  // one unreadable is left out
  }

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* chain_ctx = nullptr;
  if (!::CertGetCertificateChain(nullptr, leaf.get(), nullptr, sent.get(), &chain_para, kChainFlags,
                                 nullptr, &chain_ctx)) {
    return LastError();
  }
  ChainPtr chain(chain_ctx);

  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.pwszServerName = name.empty() ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = kPolicyFlags;
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return LastError();
  }
  return static_cast<HRESULT>(status.dwError);
}

// OpenSSL's nearest verify result for the system's refusal; it also picks the TLS alert the
// server is sent.
int NearestVerifyResult(HRESULT refusal, bool by_ip) {
  switch (refusal) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_CN_NO_MATCH:
      return by_ip ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    default:
      return X509_V_ERR_APPLICATION_VERIFICATION;
  }
}

int VerifyWithTheSystem(X509_STORE_CTX* sctx, void*) {
  const bool by_ip = X509_VERIFY_PARAM_get0_host(X509_STORE_CTX_get0_param(sctx), 0) == nullptr;
  const HRESULT refusal = JudgeChain(sctx, ExpectedName(sctx));
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    SSL_set_ex_data(ssl, RefusalSlot(),
                    reinterpret_cast<void*>(static_cast<std::intptr_t>(refusal)));
  }
  if (refusal == S_OK) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(sctx, NearestVerifyResult(refusal, by_ip));
  return 0;
}

}  // namespace

void UseOsTrust(ssl_ctx_st* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWithTheSystem, nullptr);
}

std::string VerifyFailureText(const ssl_st* ssl, long verify_result) {
  const auto refusal =
      static_cast<HRESULT>(reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, RefusalSlot())));
  if (refusal == S_OK) return X509_verify_cert_error_string(verify_result);
  return LowerInitial(win32::ErrorText(static_cast<DWORD>(refusal)));
}

}  // namespace om::xnet
