/*
 * Finds the credentials of one profile in the shared files by building a chain of sources and then
 * asking it. On the first Retrieve, ProfileSource picks the name, loads the files and has a
 * Resolver turn the profile into a source; once that succeeds, later calls go straight to the
 * source it kept. The Resolver follows source_profile from hop to hop until one gives credentials
 * directly, then wraps each role around a cached provider of the hop below. Settings are checked
 * while the chain is built, so a contradiction is reported before any credentials are fetched.
 */
#include "aws/profile_credentials.h"

#include <algorithm>
#include <charconv>

#include "aws/process_credentials.h"
#include "aws/shared_config.h"
#include "aws/sso_credentials.h"
#include "aws/sts_credentials.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::aws {

namespace {

using Section = std::map<std::string, std::string>;

std::string Key(const Section& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// One key is enough, even with an empty value, so that half a pair reaches Keys and is reported
// there instead of passing for a profile without credentials.
bool HasStaticKeys(const Section& s) {
  return s.contains("aws_access_key_id") || s.contains("aws_secret_access_key");
}

bool AssumesRole(const Section& s) {
  return !Key(s, "role_arn").empty() && Key(s, "web_identity_token_file").empty();
}

// Always returns the credentials it was made with.
class FixedSource : public CredentialSource {
 public:
  explicit FixedSource(Credentials c) : c_(std::move(c)) {}
  std::string Name() const override { return c_.Source; }
  Result<Lookup> Retrieve() override { return {Lookup{c_, {}}, {}}; }

 private:
  Credentials c_;
};

// A source on its own with a cache, so that what depends on it renews it only when needed.
std::shared_ptr<CredentialsProvider> Cached(std::unique_ptr<CredentialSource> source,
                                            const ChainOptions& opts) {
  std::vector<std::unique_ptr<CredentialSource>> one;
  one.push_back(std::move(source));
  return std::make_shared<CredentialsProvider>(std::move(one), opts.clock);
}

// Builds the source for a profile from one loaded set of files, so that all hops see the same
// contents. It keeps only a reference to the options, which must outlive it.
class Resolver {
 public:
  Resolver(const ChainOptions& opts, SharedFiles files) : opts_(opts), files_(std::move(files)) {}

  // The source for `name`; null when the profile holds no credentials of any kind.
  Result<std::unique_ptr<CredentialSource>> Resolve(const std::string& name,
                                                    std::vector<std::string> visited) {
    // `visited` holds the names from the profile first asked for down to `name`, which is its last
    // entry.
    auto p = files_.Profile(name);
    if (!p) return {{}, fmt::Errorf("profile %q not found", name)};
    if (!AssumesRole(*p)) return Direct(name, *p);

    const std::string source_profile = Key(*p, "source_profile");
    const std::string credential_source = Key(*p, "credential_source");
    if (!source_profile.empty() && !credential_source.empty()) {
      return {{}, fmt::Errorf("profile %q has both source_profile and credential_source", name)};
    }
    if (source_profile.empty() && credential_source.empty()) {
      return {{},
              fmt::Errorf("profile %q has role_arn but neither source_profile nor "
                          "credential_source",
                          name)};
    }
    if (!Key(*p, "mfa_serial").empty()) {
      return {{},
              fmt::Errorf("profile %q asks for an MFA code (mfa_serial), which an unattended "
                          "agent cannot enter",
                          name)};
    }
    std::unique_ptr<CredentialSource> base;
    if (!credential_source.empty()) {
      if (credential_source == "Environment") {
        base = NewEnvSource(opts_.env);
      } else if (credential_source == "Ec2InstanceMetadata") {
        base = NewInstanceMetadataSource(opts_);
      } else if (credential_source == "EcsContainer") {
        base = NewContainerSource(opts_);
      } else {
        return {{},
                fmt::Errorf("profile %q: credential_source %q is not one of Environment, "
                            "Ec2InstanceMetadata and EcsContainer",
                            name, credential_source)};
      }
    } else {
      auto sp = files_.Profile(source_profile);
      if (!sp) {
        return {
            {},
            fmt::Errorf("profile %q: its source_profile %q does not exist", name, source_profile)};
      }
      bool seen = std::find(visited.begin(), visited.end(), source_profile) != visited.end();
      // A profile may come up again only when it names itself and has keys of its own. With a
      // sourcing b and b sourcing a, the second hop finds a in {a, b} and reports "a -> b -> a"
      // under the name b.
      if (seen && !(source_profile == name && HasStaticKeys(*sp))) {
        std::string loop;
        for (const auto& v : visited) loop += v + " -> ";
        return {{},
                fmt::Errorf("profile %q: source_profile loop %s%s", name, loop, source_profile)};
      }
      visited.push_back(source_profile);
      Result<std::unique_ptr<CredentialSource>> r;
      if (source_profile == name) {
        // Not Direct, which would prefer SSO or a credential_process in the same profile to the
        // keys.
        r = Keys(name, *sp);
      } else if (HasStaticKeys(*sp) || !AssumesRole(*sp)) {
        r = Direct(source_profile, *sp);
      } else {
        // Only a role without keys beside it is followed further; its source comes back with its
        // own base already inside.
        r = Resolve(source_profile, visited);
      }
      if (r.err) return r;
      if (!r.value) {
        return {{},
                fmt::Errorf("profile %q: its source_profile %q holds no credentials", name,
                            source_profile)};
      }
      base = std::move(r.value);
    }

    RoleToAssume role;
    role.role_arn = Key(*p, "role_arn");
    role.session_name = Key(*p, "role_session_name");
    role.external_id = Key(*p, "external_id");
    if (std::string d = Key(*p, "duration_seconds"); !d.empty()) {
      int seconds = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), seconds);
      // The whole text must be the number: "3600s" parses as 3600 but leaves `end` at the "s", and
      // a value too large for int sets `ec`. Both are ignored with the warning below.
      if (ec == std::errc() && end == d.data() + d.size()) {
        role.duration_seconds = seconds;
      } else {
        // As the AWS CLI does: the role's own maximum session applies.
        log::Warnf("aws: profile %q: duration_seconds %q is not a whole number; ignored", name, d);
      }
    }
    // Three roles above a profile with keys nest as role(cache(role(cache(role(cache(keys)))))),
    // and each role takes the keys it signs with from the cache below it.
    return {NewAssumeRoleSource(opts_, Cached(std::move(base), opts_), std::move(role),
                                "profile " + name),
            {}};
  }

 private:
  // SSO, process, keys or web identity, in that order.
  Result<std::unique_ptr<CredentialSource>> Direct(const std::string& name, const Section& p) {
    if (!Key(p, "sso_session").empty() || !Key(p, "sso_start_url").empty()) return Sso(name, p);
    if (std::string cmd = Key(p, "credential_process"); !cmd.empty()) {
      return {NewProcessSource(cmd, name, opts_.process_limits), {}};
    }
    if (HasStaticKeys(p)) return Keys(name, p);
    if (std::string file = Key(p, "web_identity_token_file"); !file.empty()) {
      RoleToAssume role;
      role.role_arn = Key(p, "role_arn");
      role.session_name = Key(p, "role_session_name");
      if (role.role_arn.empty()) {
        return {{}, fmt::Errorf("profile %q has web_identity_token_file without role_arn", name)};
      }
      return {NewWebIdentityFileSource(opts_, file, std::move(role), "profile " + name), {}};
    }
    // Null without an error means that the profile describes no credentials; the caller decides
    // whether that is a failure.
    return {nullptr, {}};
  }

  Result<std::unique_ptr<CredentialSource>> Keys(const std::string& name, const Section& p) {
    Credentials c;
    c.AccessKeyID = Key(p, "aws_access_key_id");
    c.SecretAccessKey = Key(p, "aws_secret_access_key");
    c.SessionToken = Key(p, "aws_session_token");
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
      return {{},
              fmt::Errorf("profile %q has only one of aws_access_key_id and "
                          "aws_secret_access_key",
                          name)};
    }
    c.Source = fmt::Sprintf("shared files (profile %s)", name);
    return {std::make_unique<FixedSource>(std::move(c)), {}};
  }

  Result<std::unique_ptr<CredentialSource>> Sso(const std::string& name, const Section& p) {
    SsoProfile s;
    s.profile = name;
    s.account_id = Key(p, "sso_account_id");
    s.role_name = Key(p, "sso_role_name");
    s.session_name = Key(p, "sso_session");
    s.start_url = Key(p, "sso_start_url");
    s.region = Key(p, "sso_region");
    if (!s.session_name.empty()) {
      auto session = files_.SsoSession(s.session_name);
      if (!session) {
        return {{},
                fmt::Errorf("profile %q: its sso_session %q has no [sso-session %s] section", name,
                            s.session_name, s.session_name)};
      }
      for (auto [key, field] : {std::pair<const char*, std::string*>{"sso_start_url", &s.start_url},
                                {"sso_region", &s.region}}) {
        std::string v = Key(*session, key);
        // A setting may stand in the profile, in the session, or in both with the same value. If
        // only the session has sso_region, it fills the field; if the two say us-east-1 and
        // eu-west-1, neither wins and it is an error.
        if (!field->empty() && !v.empty() && *field != v) {
          return {{},
                  fmt::Errorf("profile %q: its %s differs from that of sso-session %q", name, key,
                              s.session_name)};
        }
        if (!v.empty()) *field = v;
      }
    }
    std::string missing;
    for (auto [key, value] :
         {std::pair<const char*, const std::string*>{"sso_start_url", &s.start_url},
          {"sso_region", &s.region},
          {"sso_account_id", &s.account_id},
          {"sso_role_name", &s.role_name}}) {
      if (value->empty()) missing += std::string(missing.empty() ? "" : ", ") + key;
    }
    if (!missing.empty()) {
      return {{}, fmt::Errorf("profile %q: SSO settings missing: %s", name, missing)};
    }
    return {NewSsoSource(opts_, std::move(s)), {}};
  }

  const ChainOptions& opts_;
  SharedFiles files_;
};

// A profile that is missing or holds no credentials is an error when it was named explicitly, and
// otherwise an empty Lookup with the reason. resolved_ is set without a lock, so calls to Retrieve
// on one object must not overlap.
class ProfileSource : public CredentialSource {
 public:
  explicit ProfileSource(ChainOptions opts) : opts_(std::move(opts)) {}
  std::string Name() const override { return "shared files"; }
  Result<Lookup> Retrieve() override {
    // Only success is kept: after an error or an empty Lookup the next call reads the files again,
    // but once a source is kept, later edits to the profile are not seen.
    if (!resolved_) {
      bool explicit_name = false;
      std::string name = ProfileName(opts_.env, &explicit_name);
      SharedFiles files = LoadSharedFiles(opts_.env);
      if (!files.Profile(name)) {
        std::string where = fmt::Sprintf("profile %q found in neither %s nor %s", name,
                                         files.credentials_path, files.config_path);
        // A profile asked for by name must exist, as in the SDKs.
        if (explicit_name) return {{}, Error::New(where)};
        return {Lookup{std::nullopt, where}, {}};
      }
      // Starting with `name` itself catches a profile that names itself as its source at the first
      // hop.
      auto r = Resolver(opts_, std::move(files)).Resolve(name, {name});
      if (r.err) return {{}, r.err};
      if (!r.value) {
        std::string reason = fmt::Sprintf("profile %q holds no credentials", name);
        if (explicit_name) return {{}, Error::New(reason)};
        return {Lookup{std::nullopt, reason}, {}};
      }
      resolved_ = std::move(r.value);
    }
    return resolved_->Retrieve();
  }

 private:
  ChainOptions opts_;
  // Declared after opts_, so it is destroyed before the options it was built from.
  std::unique_ptr<CredentialSource> resolved_;
};

}  // namespace

std::unique_ptr<CredentialSource> NewProfileSource(const ChainOptions& opts) {
  return std::make_unique<ProfileSource>(CompleteChainOptions(opts));
}

}  // namespace om::aws
