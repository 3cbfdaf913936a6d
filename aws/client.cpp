#include "aws/client.h"

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "aws/endpoints.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "aws/wire.h"
#include "core/textfmt/format.h"
#include "log/log.h"
#include "xnet/netsetup.h"

namespace om::aws {

Duration BackoffDelay(const RetryPolicy& policy, int attempt, double jitter) {
  Duration ceiling = policy.base;
  for (int i = 1; i < attempt && ceiling < policy.cap; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, policy.cap);
  jitter = std::clamp(jitter, 0.0, 1.0);
  return Duration(static_cast<Duration::rep>(static_cast<double>(ceiling.count()) * jitter));
}

bool IsRetryableCode(std::string_view code) {
  static constexpr std::array<std::string_view, 17> kCodes = {
      // throttling
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "EC2ThrottledException",
      // transient
      "RequestTimeout", "RequestTimeoutException", "PriorRequestNotComplete",
      "IDPCommunicationError"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

std::string FormEncode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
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
      thread_local std::mt19937_64 gen{std::random_device{}()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
  if (opts_.retry.max_attempts < 1) opts_.retry.max_attempts = 1;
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

Result<std::string> ApiClient::Send(std::string_view operation, Protocol protocol,
                                    const xnet::Request& unsigned_request) {
  const std::string op(operation);
  Error last;
  int attempt = 0;
  while (true) {
    ++attempt;
    xnet::Request req = unsigned_request;
    // The Host is sent as signed, whatever form the transport would give it.
    if (auto url = SplitUrl(req.url); !url.err && req.headers.Get("Host").empty()) {
      req.headers.Add("Host", url.value.HostHeader());
    }
    if (opts_.credentials) {
      auto creds = opts_.credentials->Get();
      if (creds.err) return {{}, creds.err.Wrap(op + ": ")};
      if (Error err = SignV4(req, creds.value, opts_.region, opts_.signing_name, opts_.clock())) {
        return {{}, err.Wrap(op + ": ")};
      }
    }
    bool retryable = false;
    auto resp = opts_.transport(req, opts_.attempt_timeout);
    if (resp.err) {
      last = resp.err.Wrap(op + ": ");
      retryable = true;
    } else if (resp.value.status_code >= 200 && resp.value.status_code < 300) {
      return {std::move(resp.value.body), {}};
    } else {
      ApiError api = protocol == Protocol::kQuery
                         ? ParseXmlError(resp.value.body)
                         : ParseJsonError(resp.value.body, resp.value.headers);
      if (!api.code.empty()) {
        last = fmt::Errorf("%s: api error %s: %s", op, api.code, api.message);
      } else {
        last = fmt::Errorf("%s: http status %d", op, resp.value.status_code);
      }
      retryable = resp.value.status_code >= 500 || IsRetryableCode(api.code);
      // Credentials the service refuses as expired are fetched again for the next attempt.
      if (opts_.credentials && (api.code == "ExpiredToken" || api.code == "ExpiredTokenException" ||
                                api.code == "RequestExpired")) {
        opts_.credentials->Invalidate();
        retryable = true;
      }
    }
    if (!retryable || attempt >= opts_.retry.max_attempts) break;
    Duration delay = BackoffDelay(opts_.retry, attempt, opts_.jitter());
    log::Debugf("aws: %s attempt %d failed: %v; retrying in %v", op, attempt, last, delay);
    opts_.sleep(delay);
  }
  if (attempt > 1) last = fmt::Errorf("%s (after %d attempts)", last.message(), attempt);
  return {{}, last};
}

Result<std::shared_ptr<ApiClient>> NewServiceClient(const AwsEnvironment& environment,
                                                    std::string_view signing_name,
                                                    std::initializer_list<std::string_view> env_ids,
                                                    std::string_view region) {
  if (!environment.transport) return {{}, Error::New("no HTTP transport for the AWS client")};
  Getenv env = environment.env ? environment.env : ProcessEnv();
  std::string chosen(region);
  if (chosen.empty()) chosen = DefaultRegion(env);
  if (chosen.empty()) {
    return {{}, Error::New("no AWS region configured (set AWS_REGION or a profile region)")};
  }
  if (Error err = ValidateRegion(chosen)) return {{}, err};
  SharedProfile profile = LoadSharedProfile(env);
  if (profile.explicit_name && !profile.Found()) {
    return {{},
            fmt::Errorf("failed to get shared config profile %q (looked in %s and %s)",
                        profile.name, profile.credentials_path, profile.config_path)};
  }
  auto endpoint = ResolveEndpoint(signing_name, env_ids, chosen, env);
  if (endpoint.err) return {{}, endpoint.err};

  ChainOptions chain;
  chain.env = env;
  chain.transport = environment.transport;
  chain.clock = environment.clock;
  chain.sleep = environment.sleep;
  chain.region = chosen;
  ClientOptions co;
  co.signing_name = std::string(signing_name);
  co.region = chosen;
  co.endpoint = endpoint.value;
  co.credentials = NewDefaultCredentialsProvider(chain);
  co.transport = environment.transport;
  co.clock = environment.clock;
  co.sleep = environment.sleep;
  co.jitter = environment.jitter;
  co.attempt_timeout = xnet::ClientTimeout;
  return {std::make_shared<ApiClient>(std::move(co)), {}};
}

}  // namespace om::aws
