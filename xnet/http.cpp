#include "xnet/http.h"

#include "xnet/transport.h"

namespace om::xnet {

Result<Response> Do(const Request& req, Duration timeout) {
  return DefaultTransport()->RoundTrip(req, timeout);
}

}  // namespace om::xnet
