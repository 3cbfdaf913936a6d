// A scripted transport for tests of the client and of the components that call the service: it
// records every request and answers with a chosen reply. Header-only.
//
//   auto fake = std::make_shared<api::FakeTransport>();
//   fake->Reply(200, R"({"data":[]})");
//   client->SetTransport(fake->Func());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "xnet/gzip.h"
#include "xnet/http.h"

namespace om::api {

// The inflated bytes of a gzip stream; empty when it does not inflate.
inline std::string Gunzip(const std::string& data) {
  return xnet::Gunzip(data, SIZE_MAX).value;  // no limit: the bodies are the tests' own
}

class FakeTransport {
 public:
  struct Call {
    xnet::Request request;
    xnet::Duration timeout;
    // The request body as JSON text (inflated when it was compressed).
    std::string BodyText() const {
      return request.headers.Get("Content-Encoding") == "gzip" ? Gunzip(request.body)
                                                               : request.body;
    }
  };
  using Handler = std::function<om::Result<xnet::Response>(const xnet::Request&)>;

  // Every later request is answered with this status and body. The declared length is the
  // body's size unless `content_length` is given (-1: none declared).
  void Reply(int code, std::string body = "", int64_t content_length = -2,
             xnet::Headers headers = {}) {
    xnet::Response r;
    r.status_code = code;
    r.status = std::to_string(code) + " " + StatusText(code);
    r.body = std::move(body);
    r.content_length = content_length == -2 ? static_cast<int64_t>(r.body.size()) : content_length;
    r.headers = std::move(headers);
    Handle([r](const xnet::Request&) { return om::Result<xnet::Response>{r, {}}; });
  }
  // Every later request fails with this error.
  void Fail(Error err) {
    Handle([err](const xnet::Request&) { return om::Result<xnet::Response>{{}, err}; });
  }
  void Handle(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  Client::Transport Func() {
    return [this](const xnet::Request& req, xnet::Duration timeout) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({req, timeout});
        h = handler_;
      }
      return h(req);
    };
  }

  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  static std::string StatusText(int code) {
    switch (code) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 304:
        return "Not Modified";
      case 307:
        return "Temporary Redirect";
      case 400:
        return "Bad Request";
      case 401:
        return "Unauthorized";
      case 404:
        return "Not Found";
      case 409:
        return "Conflict";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  Handler handler_ = [](const xnet::Request&) {
    xnet::Response r;
    r.status_code = 200;
    r.status = "200 OK";
    r.content_length = 0;
    return om::Result<xnet::Response>{r, {}};
  };
};

}  // namespace om::api
