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
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"
#include "xnet/os_roots.h"

namespace om::xnet {
namespace {

// No revocation checking, as before on every platform: an offline host still connects, and no
// handshake waits on a CRL or OCSP fetch. (Cache-only checking, as browsers do, cannot be had
// alike everywhere: wine's SSL policy refuses every chain whose revocation status is unknown,
// whatever the policy's flags say.)
constexpr DWORD kChainFlags = 0;

// What makes a chain invalid whatever the policy says. Windows' SSL policy refuses all of these;
// wine's lets a chain that stops short of a root (PARTIAL_CHAIN) and some others through.
constexpr DWORD kInvalidChain =
    CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_NOT_SIGNATURE_VALID |
    CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC |
    CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_INVALID_POLICY_CONSTRAINTS |
    CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_NAME_CONSTRAINTS |
    CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT | CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT |
    CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_EXPLICIT_DISTRUST |
    CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;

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

// The code for a chain the policy passed but kInvalidChain refuses.
HRESULT InvalidChainCode(DWORD status) {
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return CERT_E_CHAINING;
  if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return TRUST_E_BASIC_CONSTRAINTS;
  return TRUST_E_FAIL;
}

// The system's verdict on the server's chain: S_OK, or why it refuses it. `host` (UTF-16) is
// the name the policy checks; empty, no name is checked.
HRESULT JudgeChain(X509_STORE_CTX* sctx, std::wstring host) {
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
  ssl_para.pwszServerName = host.empty() ? nullptr : host.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return LastError();
  }
  if (status.dwError != 0) return static_cast<HRESULT>(status.dwError);
  const DWORD invalid = chain->TrustStatus.dwErrorStatus & kInvalidChain;
  return invalid != 0 ? InvalidChainCode(invalid) : S_OK;
}

// OpenSSL's nearest verify result for the system's refusal; it also picks the TLS alert the
// server is sent.
int NearestVerifyResult(HRESULT refusal) {
  switch (refusal) {
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_WRONG_USAGE:
      return X509_V_ERR_INVALID_PURPOSE;
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    default:
      return X509_V_ERR_APPLICATION_VERIFICATION;
  }
}

// The system checks the chain, and the host name with it. An IP address is matched by OpenSSL
// against the certificate's IP addresses, exactly as on Linux: the SSL policy compares a name
// with DNS names only (so wine refuses a certificate naming the address as an IP address), and
// Windows versions differ in how they read an address there.
int VerifyWithTheSystem(X509_STORE_CTX* sctx, void*) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(sctx);
  const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
  HRESULT refusal = JudgeChain(sctx, host != nullptr ? win32::Widen(host) : std::wstring());
  int result = refusal == S_OK ? X509_V_OK : NearestVerifyResult(refusal);
  if (char* ip = host == nullptr ? X509_VERIFY_PARAM_get1_ip_asc(param) : nullptr) {
    if (result == X509_V_OK && X509_check_ip_asc(X509_STORE_CTX_get0_cert(sctx), ip, 0) != 1) {
      result = X509_V_ERR_IP_ADDRESS_MISMATCH;  // OpenSSL's finding, worded by OpenSSL
    }
    OPENSSL_free(ip);
  }
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    SSL_set_ex_data(ssl, RefusalSlot(),
                    reinterpret_cast<void*>(static_cast<std::intptr_t>(refusal)));
  }
  X509_STORE_CTX_set_error(sctx, result);
  return result == X509_V_OK ? 1 : 0;
}

}  // namespace

void UseOsTrust(ssl_ctx_st* ctx) {
  SSL_CTX_set_cert_verify_callback(ctx, VerifyWithTheSystem, nullptr);
}

std::string VerifyFailureText(const ssl_st* ssl, long verify_result) {
  const auto refusal =
      static_cast<HRESULT>(reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, RefusalSlot())));
  if (refusal == S_OK) return X509_verify_cert_error_string(verify_result);
  // The system's message with its code, which is what its documentation is searched by; wine
  // has no message for most of these codes.
  const auto code = static_cast<DWORD>(refusal);
  const std::string hex = fmt::Sprintf("0x%08X", code);
  std::string text = win32::ErrorText(code);
  if (text == "Windows error " + std::to_string(code)) text = "the system refused the chain";
  return LowerInitial(std::move(text)) + " (" + hex + ")";
}

}  // namespace om::xnet
