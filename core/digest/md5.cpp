/*
 * Hashes the whole view in one OpenSSL call and returns the raw bytes, not hex.
 */
#include "core/digest/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace om::digest {

std::string Md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    throw std::runtime_error("MD5 digest failed");
  }
  // The explicit length keeps zero bytes inside the digest.
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace om::digest
