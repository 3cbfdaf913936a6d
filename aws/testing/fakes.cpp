#include "aws/testing/fakes.h"

namespace om::aws::testing {

void FakeTransport::Reply(int status, std::string body, xnet::Headers headers) {
  xnet::Response r;
  r.status_code = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  replies_.push_back({std::move(r), {}});
}

void FakeTransport::Fail(std::string message) {
  replies_.push_back({{}, Error::New(std::move(message))});
}

Transport FakeTransport::AsTransport() {
  return [this](const xnet::Request& req, Duration) -> Result<xnet::Response> {
    // Recorded even when no reply is left.
    requests.push_back(req);
    if (next_ >= replies_.size()) return {{}, Error::New("fake transport: no reply queued")};
    return replies_[next_++];
  };
}

Getenv MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // A variable mapped to "" counts as set.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace om::aws::testing
