// AWS credentials and where they come from: the standard chain of sources (environment keys, web
// identity from the environment, the profile of the shared files (profile_credentials.h), container
// endpoint, instance metadata), asked in that order and cached until shortly before the
// credentials expire.
//
// A source that is not configured on this machine is passed over and says why; a source that is
// configured but fails ends the search with its error (as the AWS SDKs do), except the instance
// metadata service, whose absence counts as "not configured". When no source has credentials the
// error names every source and why it had none. Secrets never appear in errors or log lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/child_process.h"
#include "aws/transport.h"
#include "core/errors/error.h"
#include "core/sync/mutex.h"

namespace om::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;          // empty for long-term keys
  std::optional<TimePoint> Expires;  // absent: never expire
  std::string Source;                // the source's name, e.g. "environment"
};

// Reads an environment variable; absent when unset. Injected so tests need not touch the process
// environment.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;
Getenv ProcessEnv();
// The variable's value, or empty when unset.
std::string EnvOr(const Getenv& env, const std::string& name, const std::string& fallback = "");

using Clock = std::function<TimePoint()>;
using Sleeper = std::function<void(Duration)>;

// One place credentials may come from.
class CredentialSource {
 public:
  struct Lookup {
    std::optional<Credentials> creds;  // absent: the source is not configured here
    std::string absent_reason;         // why not, for the "no credentials" error
  };
  virtual ~CredentialSource() = default;
  virtual std::string Name() const = 0;
  virtual Result<Lookup> Retrieve() = 0;
};

// The sources in order, with a cache. Safe for concurrent use.
class CredentialsProvider {
 public:
  // Credentials are fetched again `refresh_margin` before they expire.
  CredentialsProvider(std::vector<std::unique_ptr<CredentialSource>> sources, Clock clock,
                      Duration refresh_margin = std::chrono::minutes(5));
  // Cached credentials while still fresh; otherwise the first source that has some.
  Result<Credentials> Get();
  // Forgets the cached credentials.
  void Invalidate();

 private:
  std::vector<std::unique_ptr<CredentialSource>> sources_;
  Clock clock_;
  Duration margin_;
  Mutex mu_;  // also serialises fetches
  std::optional<Credentials> cached_ GUARDED_BY(mu_);
};

// What the network sources need.
struct ChainOptions {
  Getenv env;
  Transport transport;
  Clock clock;
  Sleeper sleep;
  // Region of the STS calls (web identity, roles); empty: the default region chain.
  std::string region;
  // Base of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI.
  std::string container_base = "http://169.254.170.2";
  // Time limit of each metadata or container request, and attempts per request.
  Duration metadata_timeout = std::chrono::seconds(1);
  int metadata_attempts = 2;
  // Bounds of a profile's credential_process.
  ChildLimits process_limits;
};

// `o` with the process's environment, the system clock and a sleeping thread where unset.
ChainOptions CompleteChainOptions(ChainOptions o);

// Each source on its own.
std::unique_ptr<CredentialSource> NewEnvSource(Getenv env);
std::unique_ptr<CredentialSource> NewWebIdentitySource(const ChainOptions& opts);
std::unique_ptr<CredentialSource> NewContainerSource(const ChainOptions& opts);
std::unique_ptr<CredentialSource> NewInstanceMetadataSource(const ChainOptions& opts);

// The standard chain: environment, web identity, the profile, container, instance metadata.
std::shared_ptr<CredentialsProvider> NewDefaultCredentialsProvider(const ChainOptions& opts);

}  // namespace om::aws
