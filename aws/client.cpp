/*
 * Builds AWS clients and carries their calls through signing, sending and retrying.
 * NewServiceClient turns the environment into ClientOptions, and the ApiClient constructor fills
 * in unset hooks and creates the retry state that the mode asks for. CallQuery and CallJson only
 * shape an unsigned request; both hand it to Send, whose loop signs a copy, sends it, classifies
 * the outcome and either returns or waits out BackoffDelay. The quota and the send-rate limiter
 * belong to the client, so calls on one client affect each other's retries.
 */
#include "aws/client.h"

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "aws/endpoints.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "aws/user_agent.h"
#include "aws/wire.h"
#include "core/files/whole_file.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "log/log.h"
#include "xnet/netsetup.h"

namespace om::aws {

// Doubling stops once the ceiling reaches the cap, so a large attempt number can't overflow the
// count. With a base of 1 s and a cap of 20 s, attempt 6 runs through 1, 2, 4, 8, 16 and 32, is
// cut to 20 s, and a jitter of 0.25 gives 5 s.
Duration BackoffDelay(const RetryPolicy& policy, int attempt, double jitter) {
  Duration ceiling = policy.base;
  for (int i = 1; i < attempt && ceiling < policy.cap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy.cap);
  jitter = std::clamp(jitter, 0.0, 1.0);
  return Duration(static_cast<Duration::rep>(static_cast<double>(ceiling.count()) * jitter));
}

bool IsThrottlingCode(std::string_view code) {
  static constexpr std::array<std::string_view, 13> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "EC2ThrottledException"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

bool IsRetryableCode(std::string_view code) {
  // These earn a retry but, unlike the throttling codes, are not reported to the send-rate limiter
  // as throttling.
  static constexpr std::array<std::string_view, 4> kTransient = {
      "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete",
      "IDPCommunicationError"};
  return IsThrottlingCode(code) ||
         std::find(kTransient.begin(), kTransient.end(), code) != kTransient.end();
}

RetryPolicy RetryPolicyFor(const AwsSettings& settings) {
  RetryPolicy p;
  p.mode = settings.retry_mode;
  p.max_attempts = settings.Attempts();
  if (p.mode == RetryMode::kLegacy) p.base = std::chrono::seconds(1);
  return p;
}

namespace {

// What the old SDKs' retry handler retries besides transport errors.
bool LegacyRetryable(int status, std::string_view code) {
  // Narrower than kCodes: a 400 reply with SlowDown or TooManyRequestsException is final in legacy
  // mode, though the other modes retry it.
  static constexpr std::array<std::string_view, 5> kThrottling = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "ProvisionedThroughputExceededException"};
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504 ||
      status == 509) {
    return true;
  }
  return std::find(kThrottling.begin(), kThrottling.end(), code) != kThrottling.end();
}

// A transport error that is a time-out costs a retry more of the quota.
bool IsTimeout(const Error& err) { return err.message().find("timeout") != std::string::npos; }

}  // namespace

std::string FormEncode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Even a pair of empty strings appends an equals sign, so a non-empty buffer means that a pair
    // came before.
    if (!out.empty()) out += '&';
    out += UriEncode(k) + "=" + UriEncode(v);
  }
  return out;
}

ApiClient::ApiClient(ClientOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = [] { return std::chrono::system_clock::now(); };
  if (!opts_.sleep) opts_.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  if (!opts_.jitter) {
    opts_.jitter = [] {
      // One generator for each thread, seeded on first use there, so clients on several threads
      // draw jitter without sharing generator state.
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
  if (opts_.retry.max_attempts < 1) opts_.retry.max_attempts = 1;
  // Left null in legacy mode, which Send takes to mean that retries cost nothing. Copies of a
  // client share one quota and one limiter.
  if (opts_.retry.mode != RetryMode::kLegacy) quota_ = std::make_shared<RetryQuota>();
  if (opts_.retry.mode == RetryMode::kAdaptive) {
    // Captured by value so that the limiter doesn't point back into this object, which may be
    // copied or moved.
    Clock clock = opts_.clock;
    limiter_ = std::make_shared<SendRateLimiter>(
        [clock] { return std::chrono::duration<double>(clock().time_since_epoch()).count(); },
        opts_.sleep);
  }
}

Result<std::string> ApiClient::CallQuery(std::string_view action, std::string_view version,
                                         const Params& params) {
  Params all;
  all.reserve(params.size() + 2);
  all.emplace_back("Action", std::string(action));
  all.emplace_back("Version", std::string(version));
  all.insert(all.end(), params.begin(), params.end());
  xnet::Request req;
  req.method = "POST";
  req.url = opts_.endpoint + "/";
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.body = FormEncode(all);
  return Send(action, Protocol::kQuery, req);
}

Result<std::string> ApiClient::CallJson(std::string_view target_prefix, std::string_view operation,
                                        std::string body) {
  xnet::Request req;
  req.method = "POST";
  req.url = opts_.endpoint + "/";
  req.headers.Add("Content-Type", "application/x-amz-json-1.1");
  req.headers.Add("X-Amz-Target", std::string(target_prefix) + "." + std::string(operation));
  req.body = std::move(body);
  return Send(operation, Protocol::kJson, req);
}

// Runs attempts until one succeeds, one fails for good, or the attempt limit or the quota ends
// them. The latest failure is kept in `last` and becomes the result. A failure to get credentials
// or to sign returns at once, without a retry.
Result<std::string> ApiClient::Send(std::string_view operation, Protocol protocol,
                                    const xnet::Request& unsigned_request) {
  const std::string op(operation);
  const bool legacy = opts_.retry.mode == RetryMode::kLegacy;
  Error last;
  int attempt = 0;
  int quota_taken = 0;  // what the last retry took from the quota
  bool quota_empty = false;
  while (true) {
    ++attempt;
    // Each attempt starts from the unsigned request, so the signature headers of one are not
    // carried into the next.
    xnet::Request req = unsigned_request;
    // The Host is sent as signed, whatever form the transport would give it.
    if (auto url = SplitUrl(req.url); !url.err && req.headers.Get("Host").empty()) {
      req.headers.Add("Host", url.value.HostHeader());
    }
    if (!opts_.user_agent.empty()) req.headers.Set("User-Agent", opts_.user_agent);
    if (opts_.credentials) {
      auto creds = opts_.credentials->Get();
      if (creds.err) return {{}, creds.err.Wrap(op + ": ")};
      // The clock is read for each attempt, so a retry after a long backoff is signed with a
      // current time.
      if (Error err = SignV4(req, creds.value, opts_.region, opts_.signing_name, opts_.clock())) {
        return {{}, err.Wrap(op + ": ")};
      }
    }
    if (limiter_) limiter_->BeforeSend();
    bool retryable = false;
    bool throttled = false;
    bool timeout = false;
    auto resp = opts_.transport(req, opts_.attempt_timeout);
    if (resp.err) {
      last = resp.err.Wrap(op + ": ");
      retryable = true;
      timeout = IsTimeout(resp.err);
    } else if (resp.value.status_code >= 200 && resp.value.status_code < 300) {
      if (limiter_) limiter_->AfterReply(false);
      // Success after a retry gives back what the last retry took, and success at the first
      // attempt gives back kNoRetryRefund. After two retries only the second one's cost returns.
      if (quota_) quota_->Release(quota_taken > 0 ? quota_taken : RetryQuota::kNoRetryRefund);
      return {std::move(resp.value.body), {}};
    } else {
      const int status = resp.value.status_code;
      ApiError api = protocol == Protocol::kQuery
                         ? ParseXmlError(resp.value.body)
                         : ParseJsonError(resp.value.body, resp.value.headers);
      if (!api.code.empty()) {
        last = fmt::Errorf("%s: api error %s: %s", op, api.code, api.message);
      } else {
        last = fmt::Errorf("%s: http status %d", op, status);
      }
      throttled = status == 429 || IsThrottlingCode(api.code);
      // The modes differ at the edges: a 501, or a 400 with the code RequestTimeout, is retried in
      // standard mode but is final in legacy mode.
      retryable = legacy ? LegacyRetryable(status, api.code)
                         : status >= 500 || throttled || IsRetryableCode(api.code);
      // Credentials the service refuses as expired are fetched again for the next attempt.
      if (opts_.credentials && (api.code == "ExpiredToken" || api.code == "ExpiredTokenException" ||
                                api.code == "RequestExpired")) {
        // The next pass of the loop asks the provider again. The attempt limit and the quota still
        // bound this retry.
        opts_.credentials->Invalidate();
        retryable = true;
      }
    }
    // Transport errors reach this call too, counted as not throttled. Successes have already
    // reported to the limiter and returned above.
    if (limiter_) limiter_->AfterReply(throttled);
    // Tested before the quota, so the final failure takes nothing from it and no sleep follows.
    if (!retryable || attempt >= opts_.retry.max_attempts) break;
    if (quota_) {
      const int cost = timeout ? RetryQuota::kTimeoutRetryCost : RetryQuota::kRetryCost;
      if (!quota_->Acquire(cost)) {
        quota_empty = true;
        break;
      }
      quota_taken = cost;
    }
    Duration delay = BackoffDelay(opts_.retry, attempt, opts_.jitter());
    log::Debugf("aws: %s attempt %d failed: %v; retrying in %v", op, attempt, last, delay);
    opts_.sleep(delay);
  }
  // A failure on the only attempt keeps its plain text. If the quota can't pay for the first
  // retry, the text ends in "(after 1 attempts; retry quota exhausted)".
  if (attempt > 1 || quota_empty) {
    last = fmt::Errorf("%s (after %d attempts%s)", last.message(), attempt,
                       quota_empty ? "; retry quota exhausted" : "");
  }
  return {{}, last};
}

Result<std::shared_ptr<ApiClient>> NewServiceClient(const AwsEnvironment& environment,
                                                    const ServiceId& service,
                                                    std::string_view region) {
  if (!environment.transport) return {{}, Error::New("no HTTP transport for the AWS client")};
  Getenv env = environment.env ? environment.env : ProcessEnv();
  auto settings = LoadAwsSettings(env);
  if (settings.err) return {{}, settings.err};
  const AwsSettings& s = settings.value;
  std::string chosen(region);
  if (chosen.empty()) chosen = s.region;
  if (chosen.empty()) {
    return {{}, Error::New("no AWS region configured (set AWS_REGION or a profile region)")};
  }
  if (Error err = ValidateRegion(chosen)) return {{}, err};
  SharedProfile profile = LoadSharedProfile(env);
  // A profile that wasn't found is an error only if it was named explicitly.
  if (profile.explicit_name && !profile.Found()) {
    return {{},
            fmt::Errorf("failed to get shared config profile %q (looked in %s and %s)",
                        profile.name, profile.credentials_path, profile.config_path)};
  }
  auto endpoint = ResolveServiceEndpoint(service, chosen, s, env);
  if (endpoint.err) return {{}, endpoint.err};

  Transport transport = environment.transport;
  // The transport is replaced before the credential chain is built, so that the chain's own
  // requests trust the same CA bundle as the service calls.
  if (!s.ca_bundle.empty()) {
    auto pem = files::ReadWholeFile(s.ca_bundle);
    if (!pem) return {{}, fmt::Errorf("cannot read the AWS CA bundle %s", s.ca_bundle)};
    auto trusting = environment.transport_trusting ? environment.transport_trusting(std::move(*pem))
                                                   : XnetTransportTrusting(std::move(*pem));
    if (trusting.err) return {{}, trusting.err.Wrap("AWS CA bundle " + s.ca_bundle + ": ")};
    transport = std::move(trusting.value);
  }

  ChainOptions chain;
  chain.env = env;
  chain.transport = transport;
  chain.clock = environment.clock;
  chain.sleep = environment.sleep;
  chain.region = chosen;
  ClientOptions co;
  co.signing_name = std::string(service.signing_name);
  // Signing follows the resolved endpoint's region, which may differ from the chosen region handed
  // to the credential chain.
  co.region = endpoint.value.signing_region;
  co.endpoint = endpoint.value.url;
  co.credentials = NewDefaultCredentialsProvider(chain);
  // Moved only here, after the chain has taken its copy.
  co.transport = std::move(transport);
  co.clock = environment.clock;
  co.sleep = environment.sleep;
  co.jitter = environment.jitter;
  co.attempt_timeout = xnet::ClientTimeout;
  co.retry = RetryPolicyFor(s);
  co.user_agent =
      UserAgent(environment.product.empty() ? UserAgentProduct() : environment.product, s);
  return {std::make_shared<ApiClient>(std::move(co)), {}};
}

Result<std::shared_ptr<ApiClient>> NewServiceClient(const AwsEnvironment& environment,
                                                    std::string_view signing_name,
                                                    std::initializer_list<std::string_view> env_ids,
                                                    std::string_view region) {
  // Without any env ids, the signing name serves as the id unchanged.
  const std::string id =
      env_ids.size() > 0 ? fmt::Lower(*env_ids.begin()) : std::string(signing_name);
  return NewServiceClient(environment, ServiceId{id, signing_name, signing_name}, region);
}

}  // namespace om::aws
