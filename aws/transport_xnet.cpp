#include "aws/transport.h"
#include "xnet/http.h"

namespace om::aws {

Transport XnetTransport() {
  return [](const HttpRequest& req, Duration timeout) -> Result<HttpResponse> {
    xnet::Request x;
    x.method = req.method;
    x.url = req.url;
    for (const auto& [k, v] : req.headers) x.headers.Add(k, v);
    x.body = req.body;
    auto r = xnet::Do(x, timeout);
    if (r.err) return {{}, r.err};
    HttpResponse out;
    out.status_code = r.value.status_code;
    out.headers = r.value.headers.Fields();
    out.body = std::move(r.value.body);
    return {std::move(out), {}};
  };
}

}  // namespace om::aws
