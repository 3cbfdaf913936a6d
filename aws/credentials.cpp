#include "aws/credentials.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "aws/client.h"
#include "aws/endpoints.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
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

std::string EnvOr(const Getenv& env, const std::string& name, const std::string& fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : fallback;
}

// ---------------------------------------------------------------------------------------------
// Provider with cache

CredentialsProvider::CredentialsProvider(std::vector<std::unique_ptr<CredentialSource>> sources,
                                         Clock clock, Duration refresh_margin)
    : sources_(std::move(sources)), clock_(std::move(clock)), margin_(refresh_margin) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void CredentialsProvider::Invalidate() {
  MutexLock lock(&mu_);
  cached_.reset();
}

Result<Credentials> CredentialsProvider::Get() {
  MutexLock lock(&mu_);
  if (cached_ && (!cached_->Expires || clock_() + margin_ < *cached_->Expires)) {
    return {*cached_, {}};
  }
  cached_.reset();
  std::string tried;
  for (auto& source : sources_) {
    auto got = source->Retrieve();
    if (got.err) return {{}, got.err.Wrap(source->Name() + ": ")};
    if (got.value.creds) {
      Credentials c = std::move(*got.value.creds);
      if (c.Source.empty()) c.Source = source->Name();
      cached_ = c;
      log::Debugf("aws: using credentials from %s", c.Source);
      return {std::move(c), {}};
    }
    if (!tried.empty()) tried += "; ";
    tried += source->Name() + ": " + got.value.absent_reason;
  }
  return {{}, Error::New("no AWS credentials found (" + tried + ")")};
}

namespace {

using Lookup = CredentialSource::Lookup;

Result<Lookup> Absent(std::string reason) { return {Lookup{std::nullopt, std::move(reason)}, {}}; }
Result<Lookup> Found(Credentials c) { return {Lookup{std::move(c), {}}, {}}; }

// The JSON form served by the container endpoint and the instance metadata service.
Result<Credentials> ParseJsonCredentials(std::string_view body, const std::string& what) {
  auto j = jsonread::ParseOrDiscard(body);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, Error::New(what + ": malformed credentials reply")};
  }
  auto text = [&](const char* key) -> std::string {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  if (std::string code = text("Code"); !code.empty() && code != "Success") {
    return {{}, fmt::Errorf("%s: credentials reply with code %q: %s", what, code, text("Message"))};
  }
  Credentials c;
  c.AccessKeyID = text("AccessKeyId");
  c.SecretAccessKey = text("SecretAccessKey");
  c.SessionToken = text("Token");
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return {{}, Error::New(what + ": credentials reply without AccessKeyId or SecretAccessKey")};
  }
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
    std::string id = EnvOr(env_, "AWS_ACCESS_KEY_ID", EnvOr(env_, "AWS_ACCESS_KEY"));
    std::string secret = EnvOr(env_, "AWS_SECRET_ACCESS_KEY", EnvOr(env_, "AWS_SECRET_KEY"));
    if (id.empty() && secret.empty()) return Absent("AWS_ACCESS_KEY_ID not set");
    if (id.empty()) return Absent("AWS_SECRET_ACCESS_KEY set without AWS_ACCESS_KEY_ID");
    if (secret.empty()) return Absent("AWS_ACCESS_KEY_ID set without AWS_SECRET_ACCESS_KEY");
    return Found({id, secret, EnvOr(env_, "AWS_SESSION_TOKEN"), std::nullopt, Name()});
  }

 private:
  Getenv env_;
};

class SharedFilesSource : public CredentialSource {
 public:
  explicit SharedFilesSource(Getenv env) : env_(std::move(env)) {}
  std::string Name() const override { return "shared files"; }
  Result<Lookup> Retrieve() override {
    SharedProfile p = LoadSharedProfile(env_);
    if (!p.Found()) {
      std::string where = fmt::Sprintf("profile %q found in neither %s nor %s", p.name,
                                       p.credentials_path, p.config_path);
      // A profile asked for by name must exist, as in the SDKs.
      if (p.explicit_name) return {{}, Error::New(where)};
      return Absent(where);
    }
    std::string id = p.Get("aws_access_key_id");
    std::string secret = p.Get("aws_secret_access_key");
    if (id.empty() || secret.empty()) {
      std::string reason = fmt::Sprintf(
          "profile %q holds no aws_access_key_id and "
          "aws_secret_access_key",
          p.name);
      if (!p.Get("role_arn").empty() || !p.Get("credential_process").empty() ||
          !p.Get("sso_session").empty() || !p.Get("sso_start_url").empty()) {
        reason += " (role, process and SSO profiles are not supported)";
      }
      if (p.explicit_name) return {{}, Error::New(reason)};
      return Absent(reason);
    }
    return Found({id, secret, p.Get("aws_session_token"), std::nullopt,
                  fmt::Sprintf("shared files (profile %s)", p.name)});
  }

 private:
  Getenv env_;
};

class WebIdentitySource : public CredentialSource {
 public:
  explicit WebIdentitySource(ChainOptions opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "web identity"; }
  Result<Lookup> Retrieve() override {
    std::string token_file = EnvOr(opts_.env, "AWS_WEB_IDENTITY_TOKEN_FILE");
    std::string role = EnvOr(opts_.env, "AWS_ROLE_ARN");
    if (token_file.empty()) return Absent("AWS_WEB_IDENTITY_TOKEN_FILE not set");
    if (role.empty()) return Absent("AWS_ROLE_ARN not set");
    auto token = files::ReadWholeFile(token_file);
    if (!token) return {{}, fmt::Errorf("cannot read web identity token file %s", token_file)};
    std::string session = EnvOr(opts_.env, "AWS_ROLE_SESSION_NAME");
    if (session.empty()) {
      session = fmt::Sprintf(
          "om-docdb-control-%d",
          std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.clock().time_since_epoch())
              .count());
    }
    std::string region = opts_.region.empty() ? DefaultRegion(opts_.env) : opts_.region;
    auto endpoint = ResolveEndpoint("sts", {"STS"}, region, opts_.env);
    if (endpoint.err) return {{}, endpoint.err};

    ClientOptions co;
    co.signing_name = "sts";
    co.region = region;
    co.endpoint = endpoint.value;
    co.transport = opts_.transport;
    co.clock = opts_.clock;
    co.sleep = opts_.sleep;
    co.attempt_timeout = std::chrono::seconds(10);
    ApiClient sts(std::move(co));  // unsigned: the token is the proof
    auto body = sts.CallQuery("AssumeRoleWithWebIdentity", "2011-06-15",
                              {{"RoleArn", role},
                               {"RoleSessionName", session},
                               {"WebIdentityToken", std::string(fmt::Trim(*token))}});
    if (body.err) return {{}, body.err};
    pugi::xml_document doc;
    if (Error err = ParseXml(doc, body.value)) return {{}, err.Wrap("AssumeRoleWithWebIdentity: ")};
    auto result = QueryResult(doc, "AssumeRoleWithWebIdentity");
    if (result.err) return {{}, result.err.Wrap("AssumeRoleWithWebIdentity: ")};
    pugi::xml_node xc = result.value.child("Credentials");
    Credentials c;
    c.AccessKeyID = XmlText(xc, "AccessKeyId").value_or("");
    c.SecretAccessKey = XmlText(xc, "SecretAccessKey").value_or("");
    c.SessionToken = XmlText(xc, "SessionToken").value_or("");
    XmlFields f;
    c.Expires = f.Time(xc, "Expiration");
    if (f.err()) return {{}, f.err().Wrap("AssumeRoleWithWebIdentity: ")};
    c.Source = Name();
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
      return {{}, Error::New("AssumeRoleWithWebIdentity: reply without credentials")};
    }
    return Found(std::move(c));
  }

 private:
  ChainOptions opts_;
};

// GET with a few attempts under a short limit; metadata endpoints are local and fast or absent.
Result<xnet::Response> MetadataRequest(const ChainOptions& opts, const xnet::Request& req) {
  Result<xnet::Response> r;
  for (int attempt = 1; attempt <= std::max(1, opts.metadata_attempts); ++attempt) {
    r = opts.transport(req, opts.metadata_timeout);
    if (!r.err && r.value.status_code < 500) return r;
  }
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
    if (std::string file = EnvOr(opts_.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
        !file.empty()) {
      auto text = files::ReadWholeFile(file);
      if (!text)
        return {{}, fmt::Errorf("cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE %s", file)};
      auth = std::string(fmt::Trim(*text));
    } else {
      auth = EnvOr(opts_.env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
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

class InstanceMetadataSource : public CredentialSource {
 public:
  explicit InstanceMetadataSource(ChainOptions opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "instance metadata"; }
  Result<Lookup> Retrieve() override {
    if (fmt::EqualFold(EnvOr(opts_.env, "AWS_EC2_METADATA_DISABLED"), "true"))
      return Absent("AWS_EC2_METADATA_DISABLED is true");
    std::string base =
        EnvOr(opts_.env, "AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://169.254.169.254");
    while (base.ends_with('/')) base.pop_back();

    // IMDSv2: a session token first; services that predate it answer 404 or 405.
    xnet::Request put;
    put.method = "PUT";
    put.url = base + "/latest/api/token";
    put.headers.Add("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto tok = MetadataRequest(opts_, put);
    if (tok.err) return Absent("not reachable: " + tok.err.message());
    std::string token;
    if (tok.value.status_code == 200) {
      token = std::string(fmt::Trim(tok.value.body));
    } else if (tok.value.status_code != 404 && tok.value.status_code != 405) {
      return Absent(
          fmt::Sprintf("token request refused with http status %d", tok.value.status_code));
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
    std::string role(fmt::Trim(roles.value.body.substr(0, roles.value.body.find('\n'))));
    if (role.empty()) return Absent("no IAM role attached to this instance");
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

ChainOptions Complete(ChainOptions o) {
  if (!o.env) o.env = ProcessEnv();
  if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
  if (!o.sleep) o.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  return o;
}

}  // namespace

std::unique_ptr<CredentialSource> NewEnvSource(Getenv env) {
  return std::make_unique<EnvSource>(env ? std::move(env) : ProcessEnv());
}
std::unique_ptr<CredentialSource> NewSharedFilesSource(Getenv env) {
  return std::make_unique<SharedFilesSource>(env ? std::move(env) : ProcessEnv());
}
std::unique_ptr<CredentialSource> NewWebIdentitySource(const ChainOptions& opts) {
  return std::make_unique<WebIdentitySource>(Complete(opts));
}
std::unique_ptr<CredentialSource> NewContainerSource(const ChainOptions& opts) {
  return std::make_unique<ContainerSource>(Complete(opts));
}
std::unique_ptr<CredentialSource> NewInstanceMetadataSource(const ChainOptions& opts) {
  return std::make_unique<InstanceMetadataSource>(Complete(opts));
}

std::shared_ptr<CredentialsProvider> NewDefaultCredentialsProvider(const ChainOptions& in) {
  ChainOptions opts = Complete(in);
  std::vector<std::unique_ptr<CredentialSource>> sources;
  sources.push_back(NewEnvSource(opts.env));
  sources.push_back(NewSharedFilesSource(opts.env));
  sources.push_back(NewWebIdentitySource(opts));
  sources.push_back(NewContainerSource(opts));
  sources.push_back(NewInstanceMetadataSource(opts));
  return std::make_shared<CredentialsProvider>(std::move(sources), opts.clock);
}

}  // namespace om::aws
