// One AWS service endpoint: signs each request, sends it, turns error replies into errors and
// retries what is worth retrying.
//
// Errors have these shapes:
//   "<Operation>: api error <Code>: <Message>"   the service answered with an AWS error
//   "<Operation>: http status <N>"               an error reply without a readable AWS error
//   "<Operation>: <transport error>"             no reply arrived
//   "<Operation>: <credentials error>"           no credentials to sign with
// with " (after N attempts)" added when the request was retried.
//
// Retries (the SDKs' standard mode): throttling codes, transient codes, HTTP 5xx replies and
// transport errors, with capped exponential backoff and full jitter, at most `max_attempts`
// attempts in all. The operations sent here only read, so a retry never repeats a change.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/credentials.h"
#include "aws/transport.h"
#include "core/errors/error.h"

namespace om::aws {

struct RetryPolicy {
  int max_attempts = 3;
  Duration base = std::chrono::milliseconds(100);
  Duration cap = std::chrono::seconds(20);
};

// The delay before attempt `attempt` + 1 (`attempt` counts from 1): jitter × min(cap, base ×
// 2^(attempt-1)), with jitter drawn from [0, 1).
Duration BackoffDelay(const RetryPolicy& policy, int attempt, double jitter);

// Whether an AWS error code is one of throttling or of a transient fault.
bool IsRetryableCode(std::string_view code);

struct ClientOptions {
  std::string signing_name;  // "rds", "ssm", "sts"
  std::string region;
  std::string endpoint;  // base URL without a trailing "/"
  // Null: requests are sent unsigned (STS AssumeRoleWithWebIdentity).
  std::shared_ptr<CredentialsProvider> credentials;
  Transport transport;
  Clock clock;                     // default: the system clock
  Sleeper sleep;                   // default: this thread sleeps
  std::function<double()> jitter;  // default: uniform in [0, 1)
  // Limit of each attempt; the process-wide client's overall limit (xnet::ClientTimeout).
  Duration attempt_timeout = std::chrono::seconds(60);
  RetryPolicy retry;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// "k=v&k2=v2" with keys and values escaped as the query protocol sends them.
std::string FormEncode(const Params& params);

class ApiClient;
// What a client takes from its surroundings. The no-argument factories use the process's own
// (the environment, xnet's transport); an unset clock, sleep or jitter takes the real one.
struct AwsEnvironment {
  Getenv env;
  Transport transport;
  Clock clock;
  Sleeper sleep;
  std::function<double()> jitter;
};

// A client for one service of `region` (empty: the default region chain): the region checked,
// the endpoint resolved (`env_ids` name the service in AWS_ENDPOINT_URL_<ID>), a profile named by
// AWS_PROFILE required to exist, and the default credential chain.
Result<std::shared_ptr<ApiClient>> NewServiceClient(const AwsEnvironment& environment,
                                                    std::string_view signing_name,
                                                    std::initializer_list<std::string_view> env_ids,
                                                    std::string_view region);

class ApiClient {
 public:
  explicit ApiClient(ClientOptions opts);

  // Query protocol: a form-encoded POST of Action, Version and the parameters in order. Returns
  // the XML body of a successful reply.
  Result<std::string> CallQuery(std::string_view action, std::string_view version,
                                const Params& params);

  // JSON 1.1 protocol: a POST of `body` with X-Amz-Target "<target_prefix>.<operation>". Returns
  // the JSON body of a successful reply.
  Result<std::string> CallJson(std::string_view target_prefix, std::string_view operation,
                               std::string body);

  const ClientOptions& options() const { return opts_; }

 private:
  enum class Protocol { kQuery, kJson };
  Result<std::string> Send(std::string_view operation, Protocol protocol,
                           const xnet::Request& unsigned_request);

  ClientOptions opts_;
};

}  // namespace om::aws
