#include <memory>
#include <utility>

#include "aws/transport.h"
#include "core/sync/mutex.h"
#include "xnet/transport.h"

namespace om::aws {

Transport XnetTransport() { return &xnet::Do; }

namespace {

// The sibling of the process-wide transport that trusts the bundle, made again whenever the
// process-wide one changes (NetSetup installs its own after the options are read).
class TrustingTransport {
 public:
  explicit TrustingTransport(std::string pem) : pem_(std::move(pem)) {}

  Result<std::shared_ptr<xnet::Transport>> Current() {
    auto base = xnet::DefaultTransport();
    MutexLock lock(&mu_);
    if (!sibling_ || base_.lock() != base) {
      auto made = base->WithTrustedRoots(pem_);
      if (made.err) return made;
      sibling_ = std::move(made.value);
      base_ = base;
    }
    return {sibling_, {}};
  }

 private:
  const std::string pem_;
  Mutex mu_;
  std::weak_ptr<xnet::Transport> base_ GUARDED_BY(mu_);
  std::shared_ptr<xnet::Transport> sibling_ GUARDED_BY(mu_);
};

}  // namespace

Result<Transport> XnetTransportTrusting(std::string pem) {
  auto trusting = std::make_shared<TrustingTransport>(std::move(pem));
  // Checked once here, so that a bundle without certificates fails the client, not each request.
  if (auto first = trusting->Current(); first.err) return {{}, first.err};
  return {[trusting](const xnet::Request& req, Duration timeout) -> Result<xnet::Response> {
            auto transport = trusting->Current();
            if (transport.err) return {{}, transport.err};
            return transport.value->RoundTrip(req, timeout);
          },
          {}};
}

}  // namespace om::aws
