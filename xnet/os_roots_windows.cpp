// On Windows the trusted roots are the certificates of the system's "ROOT" store, read through
// crypt32 when the TLS context is made. OpenSSL's default verify paths would name folders of the
// machine that built the program, which a Windows machine does not have.
#include <windows.h>
// After windows.h, whose types it uses, and before OpenSSL, which undefines the names of
// wincrypt.h's that clash with its own (X509_NAME and others).
#include <wincrypt.h>
//
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "xnet/os_roots.h"

namespace om::xnet {

void LoadOsRoots(ssl_ctx_st* ctx) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return;
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x == nullptr) continue;
    X509_STORE_add_cert(trusted, x);  // a duplicate is refused, harmlessly
    X509_free(x);
  }
  ERR_clear_error();
  ::CertCloseStore(store, 0);
}

}  // namespace om::xnet
