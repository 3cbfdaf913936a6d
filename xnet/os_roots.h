// The operating system's trust in TLS servers, one implementation per platform.
#pragma once

#include <string>

struct ssl_ctx_st;
struct ssl_st;

namespace om::xnet {

// Makes the TLS context trust servers as the operating system does. Call once, on a context
// that verifies its peers, before it makes connections; each connection names the host it
// expects with SSL_set1_host or the IP address with X509_VERIFY_PARAM_set1_ip_asc.
//
// On POSIX systems OpenSSL checks the chain and the name, against the system's CA files and
// directories. On Windows the system's own chain engine judges instead, through the context's
// certificate verification callback, as the platform's TLS does: it builds the chain from the
// server's certificate and the intermediates the server sent (adding what its stores hold, and
// roots and intermediates it fetches on demand), then applies the SSL server policy with the
// name. Replacing the context's certificate store, or the callback, replaces this trust.
//
// Nothing is trusted when the system's trust cannot be read; that is not an error here, since
// every verification then fails and says why.
void UseOsTrust(ssl_ctx_st* ctx);

// Why the verification of a connection's server failed, given SSL_get_verify_result: OpenSSL's
// text for the result, or on Windows the system's message when its chain engine refused the
// server ("a certificate chain processed, but terminated in a root certificate which is not
// trusted by the trust provider").
std::string VerifyFailureText(const ssl_st* ssl, long verify_result);

}  // namespace om::xnet
