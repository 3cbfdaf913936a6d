// For the AWS layer's tests: fakes of what the client reads from outside, a transport that
// answers from a script and an environment made of a map.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "aws/credentials.h"
#include "aws/transport.h"
#include "core/errors/error.h"
#include "xnet/http.h"

namespace om::aws::testing {

// A scripted transport: records each request and answers with the next queued reply (an error
// once the queue is empty).
class FakeTransport {
 public:
  void Reply(int status, std::string body, xnet::Headers headers = {});
  void Fail(std::string message);
  Transport AsTransport();
  std::vector<xnet::Request> requests;

 private:
  std::vector<Result<xnet::Response>> replies_;
  size_t next_ = 0;
};

// An environment made of a fixed map.
Getenv MapEnv(std::map<std::string, std::string> vars);

}  // namespace om::aws::testing
