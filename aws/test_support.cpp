/*
 * Test doubles for the AWS layer, with the paths and port it needs. Reply and Fail queue outcomes
 * in one list, and the function from AsTransport hands them out in order while recording requests.
 * MapEnv answers lookups from a map of its own.
 */
#include "aws/test_support.h"

#include "xnet/testing/peers.h"

namespace om::aws::testing {

std::string TestdataDir() { return OM_AWS_TESTDATA_DIR; }
std::string Python() { return OM_PYTHON3; }

int FreePort() { return xnet::testing::FreePort(); }

void FakeTransport::Reply(int status, std::string body, HeaderList headers) {
  replies_.push_back({HttpResponse{status, std::move(headers), std::move(body)}, {}});
}

void FakeTransport::Fail(std::string message) {
  replies_.push_back({{}, Error::New(std::move(message))});
}

Transport FakeTransport::AsTransport() {
  // Captures `this`, so the fake must outlive the transport.
  return [this](const HttpRequest& req, Duration) -> Result<HttpResponse> {
    requests.push_back(req);
    if (next_ >= replies_.size()) return {{}, Error::New("fake transport: no reply queued")};
    return replies_[next_++];
  };
}

Getenv MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace om::aws::testing
