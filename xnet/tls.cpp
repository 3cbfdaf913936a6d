/*
 * Runs the client side of TLS over a connection that is already established. TlsConfig holds the
 * OpenSSL context with its protocol, ALPN and trust settings, and NewConn makes from it a
 * connection that wraps the inner one. OpenSSL reaches the inner connection through a custom BIO
 * whose callbacks leave the inner error in `io_err_`, where the failed call picks it up. Calls
 * return errors in the form of the inner connection, with the end of the stream as ErrEOF. NewConn
 * does no I/O; Handshake does the negotiation and reports certificate failures.
 */
#include "xnet/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "xnet/os_roots.h"
#include "xnet/proxy/addr.h"

namespace om::xnet {
namespace {

// Takes the oldest entry of the thread's error queue, usually nearest the cause, and drops the
// rest so that they cannot be blamed on a later call.
std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "error " + std::to_string(code);
}

// Owns both the inner connection and the SSL object. The BIO holds a raw pointer back to this
// object, so its address must not change. The destructor body frees the SSL and its BIO before the
// members go, while `inner_` still exists.
class OpenSslConn final : public TlsConn {
 public:
  OpenSslConn(ConnPtr inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {}
  ~OpenSslConn() override { SSL_free(ssl_); }

  Error Handshake() override {
    // SSL_get_error consults the thread's error queue, so an entry left by another call would
    // distort the result; each operation starts with the queue and `io_err_` empty.
    ERR_clear_error();
    io_err_ = Error();
    const int r = SSL_connect(ssl_);
    if (r == 1) return {};
    // Looked at before the transport error, since a rejected certificate explains the failure
    // better than what followed on the wire.
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error::New("tls: failed to verify certificate: x509: " +
                        VerifyFailureText(ssl_, verify));
    }
    if (io_err_) {
      ERR_clear_error();
      return io_err_;
    }
    return Error::New("tls: handshake failed: " + OpenSslErrorText());
  }

  Result<std::size_t> Read(void* buf, std::size_t n) override {
    ERR_clear_error();
    io_err_ = Error();
    // OpenSSL counts in int, so a larger request is capped and simply yields a short read.
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (r > 0) return {static_cast<std::size_t>(r), {}};
    return {0, OpError(r)};
  }

  Result<std::size_t> Write(const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    std::size_t done = 0;
    // Pieces are at most INT_MAX bytes; if the second piece of a 3 GiB write fails, 2147483647 is
    // returned with the error. With n of 0 OpenSSL is not called.
    while (done < n) {
      ERR_clear_error();
      io_err_ = Error();
      const int r =
          SSL_write(ssl_, p + done, static_cast<int>(std::min<std::size_t>(n - done, INT_MAX)));
      if (r <= 0) return {done, OpError(r)};
      done += static_cast<std::size_t>(r);
    }
    return {done, {}};
  }

  // Closes the inner connection without a close_notify, so that it is safe from any thread.
  Error Close() override { return inner_->Close(); }
  Error SetReadDeadline(proxy::Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(proxy::Deadline t) override { return inner_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  // Bytes already decrypted sit inside OpenSSL and no longer show on the inner connection, so both
  // places are asked.
  bool Readable() const override { return SSL_pending(ssl_) > 0 || inner_->Readable(); }

  // The transport's side of the OpenSSL I/O object: reads and writes go to the inner connection.
  static int BioRead(BIO* bio, char* buf, int len) {
    auto* self = static_cast<OpenSslConn*>(BIO_get_data(bio));
    // With no retry flag set, OpenSSL takes a failure as final and does not ask for the call to be
    // repeated.
    BIO_clear_retry_flags(bio);
    auto r = self->inner_->Read(buf, static_cast<std::size_t>(len));
    if (r.err) {
      // The end of the stream is recorded too, so a peer that closes without a close_notify still
      // reaches the caller as ErrEOF.
      self->io_err_ = r.err;
      return r.err.Is(proxy::ErrEOF()) ? 0 : -1;
    }
    return static_cast<int>(r.value);
  }
  static int BioWrite(BIO* bio, const char* buf, int len) {
    auto* self = static_cast<OpenSslConn*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    auto r = self->inner_->Write(buf, static_cast<std::size_t>(len));
    if (r.err) {
      self->io_err_ = r.err;
      return -1;
    }
    // A short count is fine: OpenSSL calls again with the remainder.
    return static_cast<int>(r.value);
  }

 private:
  // Must directly follow the failed call, as SSL_get_error depends on the state that call left. A
  // close_notify comes first, then the inner connection's own error, unchanged so that callers can
  // recognise it, and only then OpenSSL's text.
  Error OpError(int r) {
    const int code = SSL_get_error(ssl_, r);
    if (code == SSL_ERROR_ZERO_RETURN) return proxy::ErrEOF();
    if (io_err_) {
      ERR_clear_error();
      return io_err_;
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return proxy::ErrEOF();
    return Error::New("tls: " + OpenSslErrorText());
  }

  ConnPtr inner_;
  SSL* ssl_;
  Error io_err_;  // the inner connection's error behind the last failed OpenSSL call
};

// OpenSSL flushes while handshaking and fails if that is refused. Nothing is buffered here, so
// reporting success is enough.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int BioCreate(BIO* bio) {
  // OpenSSL refuses I/O on a BIO not marked initialised. The connection pointer is attached later,
  // by NewConn.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* ConnBioMethod() {
  // Built once, on first use, and shared by all connections for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "om conn");
    BIO_meth_set_read(m, OpenSslConn::BioRead);
    BIO_meth_set_write(m, OpenSslConn::BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

Result<std::shared_ptr<TlsConfig>> TlsConfig::New(bool skip_verify) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return {nullptr, Error::New("tls: " + OpenSslErrorText())};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A body that ends with the connection is read to its end even when the server leaves out the
  // close_notify, as many HTTP servers do.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // ALPN's wire form puts a length before each name: 8 for the eight characters of "http/1.1",
  // nine bytes in all. Offering nothing else keeps a server from choosing HTTP/2.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  SSL_CTX_set_verify(ctx, skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // With verification off the system is not asked: what it would say is not read.
  if (!skip_verify) UseOsTrust(ctx);
  return {std::shared_ptr<TlsConfig>(new TlsConfig(ctx, skip_verify)), {}};
}

// Each SSL object holds its own reference to the context, so connections may outlive the
// configuration.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

// Replaces the trusted roots instead of adding to them. Certificates the store refuses are skipped
// and not counted, and the new store is installed even if it stays empty. The caller keeps its own
// references.
int TlsConfig::SetRoots(x509_st* const* certs, std::size_t count) {
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (X509_STORE_add_cert(store, certs[i]) == 1) ++added;
  }
  ERR_clear_error();
  SSL_CTX_set_cert_store(ctx_, store);  // takes the store, frees the one before
  // OpenSSL itself checks against these roots, in place of any check of the system's.
  SSL_CTX_set_cert_verify_callback(ctx_, nullptr, nullptr);
  return added;
}

Result<int> TlsConfig::SetRootsFromPem(std::string_view pem) {
  std::vector<X509*> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  // Text without a readable certificate leaves the earlier roots in place. Reading stops at the
  // first block that fails to parse, but certificates before it are still used.
  int added = certs.empty() ? 0 : SetRoots(certs.data(), certs.size());
  for (X509* cert : certs) X509_free(cert);  // the store holds its own references
  if (added == 0) return {0, Error::New("no certificate in the PEM text")};
  return {added, {}};
}

Result<std::unique_ptr<TlsConn>> TlsConfig::NewConn(ConnPtr inner,
                                                    const std::string& server_name) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) return {nullptr, Error::New("tls: " + OpenSslErrorText())};
  const bool is_ip = proxy::ParseIP(server_name).has_value();
  // The server name extension carries host names only, so an IP address is not sent.
  if (!is_ip) SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (!skip_verify_) {
    if (is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
    } else {
      SSL_set1_host(ssl, server_name.c_str());
    }
  }
  auto conn = std::make_unique<OpenSslConn>(std::move(inner), ssl);
  BIO* bio = BIO_new(ConnBioMethod());
  // The object is on the heap, so this pointer stays right when the unique_ptr is moved to the
  // caller.
  BIO_set_data(bio, conn.get());
  // One BIO serves both directions. SSL_set_bio then takes over a single reference, which SSL_free
  // releases.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  return {std::move(conn), {}};
}

}  // namespace om::xnet
