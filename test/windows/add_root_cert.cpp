// Test helper of the Windows smoke: adds the certificate of a PEM or DER file to the system's
// trusted roots (the local machine's and the current user's "ROOT" stores), as an administrator
// would, so that the agent's TLS can be shown to trust what the store trusts.
//   add_root_cert.exe <file>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

bool AddTo(DWORD location, const std::vector<BYTE>& der) {
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, L"ROOT");
  if (store == nullptr) return false;
  const BOOL ok = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                     static_cast<DWORD>(der.size()),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: add_root_cert <certificate file>\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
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
  const bool machine = AddTo(CERT_SYSTEM_STORE_LOCAL_MACHINE, der);
  const bool user = AddTo(CERT_SYSTEM_STORE_CURRENT_USER, der);
  if (!machine && !user) {
    std::fprintf(stderr, "add_root_cert: cannot add the certificate (error %lu)\n",
                 ::GetLastError());
    return 1;
  }
  return 0;
}
