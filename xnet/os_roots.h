// The operating system's trusted root certificates, one implementation per platform.
#pragma once

struct ssl_ctx_st;

namespace om::xnet {

// Makes the operating system's trusted roots those of the TLS context: the system's CA files
// and directories on POSIX systems, the certificates of the Windows "ROOT" store on Windows.
// Nothing is trusted when none can be read; the failure is not an error here, since every
// verification then fails and says so.
void LoadOsRoots(ssl_ctx_st* ctx);

}  // namespace om::xnet
