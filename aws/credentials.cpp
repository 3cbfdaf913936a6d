/*
 * Builds the chain of AWS credential sources and walks it. A source's Retrieve ends in
 * credentials, a reason for having none, or an error; CredentialsProvider::Get asks the sources in
 * list order, goes on only after a reason, and caches the first credentials it finds under its
 * mutex. The container and instance metadata sources send their requests through MetadataRequest,
 * which retries, and read the reply with ParseJsonCredentials. The factory functions at the end
 * fill in a missing environment, so sources call it without testing it, but the transport stays as
 * the caller set it.
 */
#include "aws/credentials.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "aws/client.h"
#include "aws/endpoints.h"
#include "aws/profile_credentials.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "aws/sts_credentials.h"
#include "aws/wire.h"
#include "core/files/whole_file.h"
#include "core/jsonread/depth.h"
#include "core/procenv/procenv.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::aws {

Getenv ProcessEnv() {
  return [](const std::string& name) { return procenv::Get(name); };
}

// A variable set to the empty string counts as unset, so callers test the result with empty()
// alone.
std::string EnvOr(const Getenv& env, const std::string& name, const std::string& fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : fallback;
}

// ---------------------------------------------------------------------------------------------
// Provider with cache

CredentialsProvider::CredentialsProvider(std::vector<std::unique_ptr<CredentialSource>> sources,
                                         Clock clock, Duration refresh_margin)
    : sources_(std::move(sources)), clock_(std::move(clock)), margin_(refresh_margin) {
  // A null clock stands for the system clock. Without this, the freshness test in Get would call
  // an empty std::function, which throws.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// Waits for a fetch in progress, since Get holds the same mutex throughout. The next Get then
// walks the chain from its first source.
void CredentialsProvider::Invalidate() {
  MutexLock lock(&mu_);
  cached_.reset();
}

// The mutex is held during the network requests too: callers that arrive meanwhile wait and then
// find the cache filled, so one expiry costs one fetch. It also means that Retrieve is never
// entered twice at once through the same provider.
Result<Credentials> CredentialsProvider::Get() {
  MutexLock lock(&mu_);
  // With the default margin of five minutes and an expiry at 12:00:00, the cache serves at
  // 11:54:59 and no longer at 11:55:00. Credentials without an expiry are served until Invalidate.
  if (cached_ && (!cached_->Expires || clock_() + margin_ < *cached_->Expires)) {
    return {*cached_, {}};
  }
  // Dropped before the fetch: when the refresh fails the caller gets the error, not the old
  // credentials, even if those have some minutes left, and the next call tries again.
  cached_.reset();
  std::string tried;
  for (auto& source : sources_) {
    auto got = source->Retrieve();
    if (got.err) return {{}, got.err.Wrap(source->Name() + ": ")};
    if (got.value.creds) {
      Credentials c = std::move(*got.value.creds);
      // A source may set a more telling name itself, such as one with the profile in it; only an
      // empty one is filled in.
      if (c.Source.empty()) c.Source = source->Name();
      // A copy, because c is still needed for the log line and the return value.
      cached_ = c;
      log::Debugf("aws: using credentials from %s", c.Source);
      return {std::move(c), {}};
    }
    // Gathers the reasons as "environment: AWS_ACCESS_KEY_ID not set; web identity: ..." for the
    // final error.
    if (!tried.empty()) tried += "; ";
    tried += source->Name() + ": " + got.value.absent_reason;
  }
  return {{}, Error::New("no AWS credentials found (" + tried + ")")};
}

namespace {

using Lookup = CredentialSource::Lookup;

// The two outcomes without an error: Absent lets Get go on to the next source, Found ends the
// walk.
Result<Lookup> Absent(std::string reason) { return {Lookup{std::nullopt, std::move(reason)}, {}}; }
Result<Lookup> Found(Credentials c) { return {Lookup{std::move(c), {}}, {}}; }

// The JSON form served by the container endpoint and the instance metadata service.
Result<Credentials> ParseJsonCredentials(std::string_view body, const std::string& what) {
  // Bad JSON shows up as a discarded value here. The message leaves the body out, since even a
  // malformed reply may hold keys.
  auto j = jsonread::ParseOrDiscard(body);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, Error::New(what + ": malformed credentials reply")};
  }
  // A missing key and a value that is not a string both read as empty. The contains test comes
  // first because operator[] on a mutable json object would insert the key.
  auto text = [&](const char* key) -> std::string {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  // A reply can report failure in its body although the HTTP status was 200. A reply without a
  // code passes.
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return {{}, fmt::Errorf("%s: credentials reply with code %q: %s", what, code, text("Message"))};
  }
  Credentials c;
  c.AccessKeyID = text("AccessKeyId");
  c.SecretAccessKey = text("SecretAccessKey");
  c.SessionToken = text("Token");
  // The session token is not demanded, only the two keys needed for signing.
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return {{}, Error::New(what + ": credentials reply without AccessKeyId or SecretAccessKey")};
  }
  // No expiry leaves Expires absent, so the provider keeps the credentials until Invalidate. An
  // expiry that cannot be parsed is an error, as it would otherwise pass for "never expires".
  if (std::string exp = text("Expiration"); !exp.empty()) {
    auto t = ParseIso8601(exp);
    if (t.err) return {{}, Error::New(what + ": " + t.err.message())};
    c.Expires = t.value;
  }
  return {std::move(c), {}};
}

// ---------------------------------------------------------------------------------------------

class EnvSource : public CredentialSource {
 public:
  explicit EnvSource(Getenv env) : env_(std::move(env)) {}
  std::string Name() const override { return "environment"; }
  Result<Lookup> Retrieve() override {
    // The second name counts when the first is unset or empty. Id and secret fall back separately,
    // so AWS_ACCESS_KEY_ID can pair with AWS_SECRET_KEY.
    std::string id = EnvOr(env_, "AWS_ACCESS_KEY_ID", EnvOr(env_, "AWS_ACCESS_KEY"));
    std::string secret = EnvOr(env_, "AWS_SECRET_ACCESS_KEY", EnvOr(env_, "AWS_SECRET_KEY"));
    // Half a pair is no error: the chain goes on, and the reason names the half that is missing.
    if (id.empty() && secret.empty()) return Absent("AWS_ACCESS_KEY_ID not set");
    if (id.empty()) return Absent("AWS_SECRET_ACCESS_KEY set without AWS_ACCESS_KEY_ID");
    if (secret.empty()) return Absent("AWS_ACCESS_KEY_ID set without AWS_SECRET_ACCESS_KEY");
    return Found({id, secret, EnvOr(env_, "AWS_SESSION_TOKEN"), std::nullopt, Name()});
  }

 private:
  Getenv env_;
};

// AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (and AWS_ROLE_SESSION_NAME).
class WebIdentitySource : public CredentialSource {
 public:
  explicit WebIdentitySource(ChainOptions opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "web identity"; }
  Result<Lookup> Retrieve() override {
    // Built on the first call that finds both variables set and kept from then on, so later
    // changes to them go unnoticed. The provider's mutex guards exchange_, which has no lock of
    // its own.
    if (!exchange_) {
      std::string token_file = EnvOr(opts_.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
      RoleToAssume role;
      role.role_arn = EnvOr(opts_.env, "AWS_ROLE_ARN");
      role.session_name = EnvOr(opts_.env, "AWS_ROLE_SESSION_NAME");
      if (token_file.empty()) return Absent("AWS_WEB_IDENTITY_TOKEN_FILE not set");
      if (role.role_arn.empty()) return Absent("AWS_ROLE_ARN not set");
      exchange_ = NewWebIdentityFileSource(opts_, token_file, std::move(role), "");
    }
    return exchange_->Retrieve();
  }

 private:
  ChainOptions opts_;
  std::unique_ptr<CredentialSource> exchange_;
};

// GET with a few attempts under a short limit; metadata endpoints are local and fast or absent.
Result<xnet::Response> MetadataRequest(const ChainOptions& opts, const xnet::Request& req) {
  Result<xnet::Response> r;
  // At least one attempt is made even if metadata_attempts is 0 or negative. Attempts follow each
  // other without a pause.
  for (int attempt = 1; attempt <= std::max(1, opts.metadata_attempts); ++attempt) {
    r = opts.transport(req, opts.metadata_timeout);
    // Only transport errors and 5xx are tried again. Replies such as 401 or 404 go back at once,
    // and the caller judges the status.
    if (!r.err && r.value.status_code < 500) return r;
  }
  // A last 5xx becomes an error, but r.value keeps the response. Callers can thus tell a server
  // that answered 503 from one that gave no answer, where the status is 0.
  if (!r.err)
    r.err = fmt::Errorf("%s %s: http status %d", req.method, req.url, r.value.status_code);
  return r;
}

bool AllowedContainerHost(const UrlParts& u) {
  if (u.scheme == "https") return true;
  if (u.scheme != "http") return false;
  const std::string& h = u.host;
  return h == "localhost" || h == "[::1]" || h.starts_with("127.") || h == "169.254.170.2" ||
         h == "169.254.170.23" || h == "[fd00:ec2::23]";
}

// Keeps nothing between calls, so a changed token file is seen at the next fetch. Without a URI
// the source is absent; once one is set, every failure is an error and ends the chain.
class ContainerSource : public CredentialSource {
 public:
  explicit ContainerSource(ChainOptions opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "container"; }
  Result<Lookup> Retrieve() override {
    std::string relative = EnvOr(opts_.env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    std::string full = EnvOr(opts_.env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
    std::string url;
    if (!relative.empty()) {
      url = opts_.container_base + (relative.starts_with('/') ? "" : "/") + relative;
    } else if (!full.empty()) {
      auto parts = SplitUrl(full);
      if (parts.err) return {{}, parts.err.Wrap("AWS_CONTAINER_CREDENTIALS_FULL_URI: ")};
      if (!AllowedContainerHost(parts.value)) {
        return {{},
                fmt::Errorf("AWS_CONTAINER_CREDENTIALS_FULL_URI: host %s is not allowed "
                            "over http (loopback and the container hosts only)",
                            parts.value.host)};
      }
      url = full;
    } else {
      return Absent("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and _FULL_URI not set");
    }
    xnet::Request req;
    req.url = url;
    req.headers.Add("Accept", "application/json");
    std::string auth;
    // The file wins over the variable, and an unreadable file is an error with no falling back.
    // Trim drops the newline that usually ends such a file.
    if (std::string file = EnvOr(opts_.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
        !file.empty()) {
      auto text = files::ReadWholeFile(file);
      if (!text)
        return {{}, fmt::Errorf("cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE %s", file)};
      auth = std::string(fmt::Trim(*text));
    } else {
      auth = EnvOr(opts_.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // A line break inside a header value would end the header early and turn the rest into further
    // header lines.
    if (auth.find_first_of("\r\n") != std::string::npos) {
      return {{}, Error::New("container authorization token holds a line break")};
    }
    if (!auth.empty()) req.headers.Add("Authorization", auth);
    auto resp = MetadataRequest(opts_, req);
    if (resp.err) return {{}, resp.err};
    if (resp.value.status_code != 200) {
      return {{}, fmt::Errorf("GET %s: http status %d", url, resp.value.status_code)};
    }
    auto c = ParseJsonCredentials(resp.value.body, "GET " + url);
    if (c.err) return {{}, c.err};
    c.value.Source = Name();
    return Found(std::move(c.value));
  }

 private:
  ChainOptions opts_;
};

// Where the instance metadata service is: AWS_EC2_METADATA_SERVICE_ENDPOINT or the profile's
// ec2_metadata_service_endpoint, else the address of the endpoint mode (IPv4 or IPv6, from
// AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE or ec2_metadata_service_endpoint_mode).
Result<std::string> MetadataBase(const Getenv& env) {
  // Loaded at most once, and only when a variable is empty, so a setup made wholly of environment
  // variables reads no files here.
  std::optional<SharedProfile> profile;
  auto setting = [&](const char* variable, const char* key) {
    std::string v = EnvOr(env, variable);
    if (v.empty()) {
      if (!profile) profile = LoadSharedProfile(env);
      v = profile->Get(key);
    }
    return v;
  };
  // An endpoint from either place settles the matter; the mode is then not looked at, not even to
  // reject a wrong one.
  std::string base = setting("AWS_EC2_METADATA_SERVICE_ENDPOINT", "ec2_metadata_service_endpoint");
  if (base.empty()) {
    std::string mode =
        setting("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ec2_metadata_service_endpoint_mode");
    if (mode.empty() || fmt::EqualFold(mode, "IPv4")) {
      base = "http://169.254.169.254";
    } else if (fmt::EqualFold(mode, "IPv6")) {
      base = "http://[fd00:ec2::254]";
    } else {
      return {{}, fmt::Errorf("instance metadata endpoint mode %q is neither IPv4 nor IPv6", mode)};
    }
  }
  while (base.ends_with('/')) base.pop_back();
  // No slash is left at the end, as callers append paths that begin with one.
  return {base, {}};
}

// Goes from base address to session token, role name and the role's keys. No answer to the token
// request counts as absent; a failing request after that is an error.
class InstanceMetadataSource : public CredentialSource {
 public:
  explicit InstanceMetadataSource(ChainOptions opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "instance metadata"; }
  Result<Lookup> Retrieve() override {
    // Tested before anything else, so a disabled service costs no request and no timeout.
    if (fmt::EqualFold(EnvOr(opts_.env, "AWS_EC2_METADATA_DISABLED"), "true"))
      return Absent("AWS_EC2_METADATA_DISABLED is true");
    auto where = MetadataBase(opts_.env);
    if (where.err) return {{}, where.err};
    const std::string& base = where.value;
    std::string v1_disabled = EnvOr(opts_.env, "AWS_EC2_METADATA_V1_DISABLED");
    if (v1_disabled.empty())
      v1_disabled = LoadSharedProfile(opts_.env).Get("ec2_metadata_v1_disabled");

    // IMDSv2: a session token first. As in the AWS SDKs, a service that refuses the token request
    // (403, 404, 405) or keeps failing it with server errors is asked in the v1 form, without a
    // token, unless v1 is disabled; 400 means the request itself is at fault.
    xnet::Request put;
    put.method = "PUT";
    put.url = base + "/latest/api/token";
    put.headers.Add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto tok = MetadataRequest(opts_, put);
    std::string token;
    // An error with status 0 means that nothing answered, the usual case outside EC2. With the
    // default options this takes about two seconds at most: two attempts of one second.
    if (tok.err && tok.value.status_code == 0) return Absent("not reachable: " + tok.err.message());
    if (!tok.err && tok.value.status_code == 200) {
      token = std::string(fmt::Trim(tok.value.body));
    } else if (!tok.err && tok.value.status_code == 400) {
      return Absent("token request refused with http status 400");
    }
    // The token is also empty after a 200 with a blank body. When there is a token, the v1 setting
    // plays no part.
    if (token.empty() && fmt::EqualFold(v1_disabled, "true")) {
      return Absent(fmt::Sprintf("no session token (http status %d) and the v1 form is disabled",
                                 tok.value.status_code));
    }
    auto get = [&](const std::string& path) {
      xnet::Request req;
      req.url = base + path;
      if (!token.empty()) req.headers.Add("X-aws-ec2-metadata-token", token);
      return MetadataRequest(opts_, req);
    };
    const std::string dir = "/latest/meta-data/iam/security-credentials/";
    auto roles = get(dir);
    if (roles.err) return {{}, roles.err};
    if (roles.value.status_code == 404) return Absent("no IAM role attached to this instance");
    if (roles.value.status_code != 200) {
      return {{}, fmt::Errorf("GET %s%s: http status %d", base, dir, roles.value.status_code)};
    }
    // Only the first line counts. Without a newline find gives npos, and substr then takes the
    // whole body.
    std::string role(fmt::Trim(roles.value.body.substr(0, roles.value.body.find('\n'))));
    if (role.empty()) return Absent("no IAM role attached to this instance");
    // The name becomes part of the next URL, where these characters would change the path or start
    // a query or fragment.
    if (role.find_first_of("/?#") != std::string::npos) {
      return {{}, fmt::Errorf("instance metadata names an odd role %q", role)};
    }
    auto creds = get(dir + role);
    if (creds.err) return {{}, creds.err};
    if (creds.value.status_code != 200) {
      return {{},
              fmt::Errorf("GET %s%s%s: http status %d", base, dir, role, creds.value.status_code)};
    }
    auto c = ParseJsonCredentials(creds.value.body, "instance metadata");
    if (c.err) return {{}, c.err};
    c.value.Source = Name();
    return Found(std::move(c.value));
  }

 private:
  ChainOptions opts_;
};

}  // namespace

// Fields already set are kept, so applying this twice, as the default chain does, changes nothing.
// transport and region are left alone.
ChainOptions CompleteChainOptions(ChainOptions o) {
  if (!o.env) o.env = ProcessEnv();
  if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
  if (!o.sleep) o.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return o;
}

std::unique_ptr<CredentialSource> NewEnvSource(Getenv env) {
  return std::make_unique<EnvSource>(env ? std::move(env) : ProcessEnv());
}
std::unique_ptr<CredentialSource> NewWebIdentitySource(const ChainOptions& opts) {
  return std::make_unique<WebIdentitySource>(CompleteChainOptions(opts));
}
std::unique_ptr<CredentialSource> NewContainerSource(const ChainOptions& opts) {
  return std::make_unique<ContainerSource>(CompleteChainOptions(opts));
}
std::unique_ptr<CredentialSource> NewInstanceMetadataSource(const ChainOptions& opts) {
  return std::make_unique<InstanceMetadataSource>(CompleteChainOptions(opts));
}

// The order of the push_back calls is the precedence. With instance metadata last, its timeouts
// are paid only when the sources before it are all absent.
std::shared_ptr<CredentialsProvider> NewDefaultCredentialsProvider(const ChainOptions& in) {
  ChainOptions opts = CompleteChainOptions(in);
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(NewEnvSource(opts.env));
  sources.push_back(NewWebIdentitySource(opts));
  sources.push_back(NewProfileSource(opts));
  sources.push_back(NewContainerSource(opts));
  sources.push_back(NewInstanceMetadataSource(opts));
  return std::make_shared<CredentialsProvider>(std::move(sources), opts.clock);
}

}  // namespace om::aws
