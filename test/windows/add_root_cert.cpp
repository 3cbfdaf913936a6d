// Test helper of the Windows smoke: adds the certificate of a PEM or DER file to the system's
// trusted roots (the local machine's and the current user's "ROOT" stores), as an administrator
// would, so that the agent's TLS can be shown to trust what the system trusts; with --remove,
// takes it out again.
//   add_root_cert.exe [--remove] <file>
// The stores are opened through the registry provider: wine's system-store provider keeps a root
// added through it in this process's memory only.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

HCERTSTORE OpenRoot(DWORD location) {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, location, L"ROOT");
}

bool AddTo(DWORD location, const std::vector<BYTE>& der) {
  HCERTSTORE store = OpenRoot(location);
  if (store == nullptr) return false;
  const BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  return ok;
}

bool RemoveFrom(DWORD location, const CERT_CONTEXT* cert) {
  HCERTSTORE store = OpenRoot(location);
  if (store == nullptr) return false;
  const CERT_CONTEXT* found =
      ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  const BOOL ok = found != nullptr && ::CertDeleteCertificateFromStore(found);
  ::CertCloseStore(store, 0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool remove = argc == 3 && std::strcmp(argv[1], "--remove") == 0;
  if (argc != 2 && !remove) {
    std::fputs("usage: add_root_cert [--remove] <certificate file>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[argc - 1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<BYTE> der(text.size());
  DWORD n = static_cast<DWORD>(der.size());
  // PEM (or base64 with a header) to DER; a DER file is taken as it is.
  if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                              CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr)) {
    der.assign(text.begin(), text.end());
    n = static_cast<DWORD>(der.size());
  }
  der.resize(n);
  bool machine = false, user = false;
  if (remove) {
    const CERT_CONTEXT* cert =
        ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(n));
    if (cert != nullptr) {
      machine = RemoveFrom(CERT_SYSTEM_STORE_LOCAL_MACHINE, cert);
      user = RemoveFrom(CERT_SYSTEM_STORE_CURRENT_USER, cert);
      ::CertFreeCertificateContext(cert);
    }
  } else {
    machine = AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, der);
    user = AddTo(CERT_SYSTEM_STORE_CURRENT_USER, der);
  }
  if (!machine && !user) {
    std::fprintf(stderr, "add_root_cert: cannot %s the certificate (error %lu)\n",
                 remove ? "remove" : "add", ::GetLastError());
    return 1;
  }
  return 0;
}
