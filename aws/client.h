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
// Retries, in the SDKs' modes (settings.h chooses one; the operations sent here only read, so a
// retry never repeats a change), at most `max_attempts` attempts in all, with capped exponential
// backoff and full jitter:
//   standard  throttling and transient codes, HTTP 429 and 5xx replies, transport errors; each
//             retry is paid from the client's retry quota (retry.h), base delay 100 ms
//   adaptive  as standard, and once the service throttles, sends wait for the client's
//             send-rate limiter (retry.h)
//   legacy    HTTP 429, 500, 502, 503, 504 and 509, the throttling codes of the old SDKs and
//             transport errors; no quota; base delay 1 s
// In every mode a reply saying the credentials expired has them fetched again for one more
// attempt. Every request carries `user_agent` (not signed, as the SDKs leave it out).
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
#include "aws/endpoints.h"
#include "aws/retry.h"
#include "aws/settings.h"
#include "aws/transport.h"
#include "core/errors/error.h"

namespace om::aws {

struct RetryPolicy {
  RetryMode mode = RetryMode::kStandard;
  int max_attempts = 3;
  Duration base = std::chrono::milliseconds(100);
  Duration cap = std::chrono::seconds(20);
};

// The delay before attempt `attempt` + 1 (`attempt` counts from 1): jitter × min(cap, base ×
// 2^(attempt-1)), with jitter drawn from [0, 1).
Duration BackoffDelay(const RetryPolicy& policy, int attempt, double jitter);

// Whether an AWS error code is one of throttling or of a transient fault.
bool IsRetryableCode(std::string_view code);
// Whether an AWS error code asks the client to slow down.
bool IsThrottlingCode(std::string_view code);

// The policy of a mode: its attempts (`settings.Attempts()`) and base delay.
RetryPolicy RetryPolicyFor(const AwsSettings& settings);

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
  std::string user_agent;  // empty: none sent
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
  // Makes a transport that trusts a CA bundle (the PEM text) alone; unset: the process-wide
  // transport's sibling (XnetTransportTrusting).
  std::function<Result<Transport>(std::string pem)> transport_trusting;
  // The program named in the User-Agent, as "name/version"; empty: the one set for the process
  // (SetUserAgentProduct).
  std::string product;
};

// A client for one service of `region` (empty: the region of the settings): the settings read
// (settings.h), the region checked, the endpoint resolved (endpoints.h), a profile named by
// AWS_PROFILE required to exist, the retry mode and attempts, the CA bundle, the User-Agent, and
// the default credential chain.
Result<std::shared_ptr<ApiClient>> NewServiceClient(const AwsEnvironment& environment,
                                                    const ServiceId& service,
                                                    std::string_view region);
// The same for the service signed as `signing_name` whose id is the first of `env_ids`.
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
  std::shared_ptr<RetryQuota> quota_;         // standard and adaptive modes
  std::shared_ptr<SendRateLimiter> limiter_;  // adaptive mode
};

}  // namespace om::aws
