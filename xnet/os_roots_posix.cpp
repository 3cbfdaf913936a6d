#include <openssl/err.h>
#include <openssl/ssl.h>

#include "xnet/os_roots.h"

namespace om::xnet {

void LoadOsRoots(ssl_ctx_st* ctx) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
}

}  // namespace om::xnet
