#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "xnet/os_roots.h"

namespace om::xnet {
namespace {

// True when `dir` holds at least one root in OpenSSL's hashed form ("<8 hex digits>.<n>").
bool HasHashedRoots(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 10 || name[8] != '.') continue;
    if (std::all_of(name.begin(), name.begin() + 8,
                    [](unsigned char c) { return std::isxdigit(c) != 0; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The operating system's roots, checked by OpenSSL. OpenSSL's default paths parse the whole bundle
// file at once and keep every root in memory for the life of the process (about 850 kB for Debian's
// 140 roots), although a handshake needs one. The hashed directory holds the same roots one per
// file, read only when a chain names its issuer; it serves alone when it has roots and no bundle
// file is named in the environment. Otherwise the default paths apply as before.
void UseOsTrust(ssl_ctx_st* ctx) {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  if (file == nullptr || *file == 0) {
    // A list of directories in the environment is left to the default paths.
    const std::string d = dir != nullptr && *dir != 0 ? dir : X509_get_default_cert_dir();
    if (d.find(':') == std::string::npos && HasHashedRoots(d) &&
        SSL_CTX_load_verify_dir(ctx, d.c_str()) == 1) {
      return;
    }
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
}

std::string VerifyFailureText(const ssl_st*, long verify_result) {
  return X509_verify_cert_error_string(verify_result);
}

}  // namespace om::xnet
