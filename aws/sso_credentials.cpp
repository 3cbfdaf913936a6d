/*
 * Turns a cached SSO login into a role's temporary credentials with one file read and one GET to
 * the SSO portal. Each retrieval reads the cache file again, so a new login is picked up without a
 * restart. The token and its expiry are checked locally before anything is sent. Errors that a new
 * login can cure name the command to run; other failures do not.
 */
#include "aws/sso_credentials.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "aws/endpoints.h"
#include "aws/shared_config.h"
#include "aws/sigv4.h"
#include "aws/wire.h"
#include "core/files/whole_file.h"
#include "core/jsonread/depth.h"
#include "core/textfmt/format.h"

namespace om::aws {

// EVP_Digest stores the digest size in len, 20 bytes for SHA-1, so the result has 40 characters.
// The buffer is larger because it fits the longest digest.
std::string Sha1Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

namespace {

class SsoSource : public CredentialSource {
 public:
  SsoSource(ChainOptions opts, SsoProfile p) : opts_(std::move(opts)), p_(std::move(p)) {}
  std::string Name() const override { return fmt::Sprintf("SSO (profile %s)", p_.profile); }

  Result<Lookup> Retrieve() override {
    const std::string what = fmt::Sprintf("profile %q", p_.profile);
    const std::string login =
        fmt::Sprintf("run the SSO login again (aws sso login --profile %s)", p_.profile);
    // The hash of this text names the cache file, so it must equal what the CLI hashed, byte for
    // byte.
    const std::string key = p_.session_name.empty() ? p_.start_url : p_.session_name;
    const std::string cache = HomeDir(opts_.env) + "/.aws/sso/cache/" + Sha1Hex(key) + ".json";
    auto text = files::ReadWholeFile(cache);
    if (!text) return {{}, fmt::Errorf("%s: no cached SSO token in %s; %s", what, cache, login)};
    // Text that is not a JSON object leaves both strings empty, so it is reported below together
    // with missing fields and fields that are not strings.
    auto j = jsonread::ParseOrDiscard(*text);
    std::string token, expires_at;
    if (j.is_object()) {
      if (j.contains("accessToken") && j["accessToken"].is_string()) token = j["accessToken"];
      if (j.contains("expiresAt") && j["expiresAt"].is_string()) expires_at = j["expiresAt"];
    }
    if (token.empty() || expires_at.empty()) {
      return {{},
              fmt::Errorf("%s: the cached SSO token in %s is unreadable; %s", what, cache, login)};
    }
    // Older CLIs wrote "...UTC" where newer ones write "...Z".
    if (expires_at.ends_with("UTC")) expires_at.replace(expires_at.size() - 3, 3, "Z");
    // A time such as 2024-01-15T10:30:05UTC has become 2024-01-15T10:30:05Z by now.
    auto expiry = ParseIso8601(expires_at);
    // A token that ends at this very moment counts as expired, and so does one whose time cannot
    // be parsed.
    if (expiry.err || expiry.value <= opts_.clock()) {
      return {{}, fmt::Errorf("%s: the SSO token has expired; %s", what, login)};
    }

    // Uses the region of the SSO profile, which can differ from the region the agent works in.
    auto endpoint = ResolveEndpoint("portal.sso", {"SSO"}, p_.region, opts_.env);
    if (endpoint.err) return {{}, endpoint.err.Wrap(what + ": ")};
    xnet::Request req;
    // Escaping keeps the names from changing the query: a role "team+ops" goes out as team%2Bops,
    // where a bare "+" could be read as a space.
    req.url = endpoint.value + "/federation/credentials?account_id=" + UriEncode(p_.account_id) +
              "&role_name=" + UriEncode(p_.role_name);
    // The request is not signed; this header is what proves the login.
    req.headers.Add("x-amz-sso_bearer_token", token);
    req.headers.Add("Accept", "application/json");
    auto resp = opts_.transport(req, std::chrono::seconds(10));
    if (resp.err) return {{}, resp.err.Wrap(what + ": GetRoleCredentials: ")};
    // Kept apart from the other statuses because a new login can help here.
    if (resp.value.status_code == 401 || resp.value.status_code == 403) {
      return {{},
              fmt::Errorf("%s: the SSO portal refused the token (http status %d); %s", what,
                          resp.value.status_code, login)};
    }
    if (resp.value.status_code != 200) {
      return {{},
              fmt::Errorf("%s: GetRoleCredentials: http status %d", what, resp.value.status_code)};
    }
    auto reply = jsonread::ParseOrDiscard(resp.value.body);
    if (!reply.is_object() || !reply.contains("roleCredentials") ||
        !reply["roleCredentials"].is_object()) {
      return {{}, Error::New(what + ": GetRoleCredentials: reply without roleCredentials")};
    }
    const auto& rc = reply["roleCredentials"];
    // Gives an empty string for a field that is missing or not a string, which the check on the
    // two keys below turns into an error.
    auto text_of = [&](const char* k) {
      return rc.contains(k) && rc[k].is_string() ? rc[k].get<std::string>() : std::string();
    };
    Credentials c;
    c.AccessKeyID = text_of("accessKeyId");
    c.SecretAccessKey = text_of("secretAccessKey");
    c.SessionToken = text_of("sessionToken");
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
      return {{}, Error::New(what + ": GetRoleCredentials: reply without credentials")};
    }
    // A number of milliseconds since the epoch, unlike the text form in the cache file:
    // 1705314605000 is 10:30:05 UTC on 15 January 2024. Without an integer here Expires stays
    // unset.
    if (rc.contains("expiration") && rc["expiration"].is_number_integer()) {
      c.Expires = TimePoint(std::chrono::milliseconds(rc["expiration"].get<int64_t>()));
    }
    c.Source = Name();
    return {Lookup{std::move(c), {}}, {}};
  }

 private:
  ChainOptions opts_;
  SsoProfile p_;
};

}  // namespace

// The source keeps its own copy of the options, so the caller's need not live on.
std::unique_ptr<CredentialSource> NewSsoSource(const ChainOptions& opts, SsoProfile profile) {
  return std::make_unique<SsoSource>(opts, std::move(profile));
}

}  // namespace om::aws
