/*
 * Gets temporary credentials from STS in two ways: AssumeRole, signed with the credentials of
 * another provider, and AssumeRoleWithWebIdentity, unsigned and proved by a token from a file.
 * Both sources build a new client for each retrieval, send a Query request and pass the XML reply
 * to one shared parser. The parser does not fill in Source, so each source adds its own name
 * before returning the result.
 */
#include "aws/sts_credentials.h"

#include "aws/client.h"
#include "aws/endpoints.h"
#include "aws/settings.h"
#include "aws/shared_config.h"
#include "aws/user_agent.h"
#include "aws/wire.h"
#include "core/files/whole_file.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::aws {

namespace {

// A configured name wins. Otherwise the name ends in the clock's nanoseconds since the epoch, as
// in om-docdb-control-1705314605000000000, so retrievals at different times get different names.
// That is 36 characters, within the 64 that STS accepts.
std::string SessionName(const RoleToAssume& role, const Clock& clock) {
  if (!role.session_name.empty()) return role.session_name;
  return fmt::Sprintf(
      "om-docdb-control-%d",
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count());
}

// Builds the STS client for one retrieval. The signer supplies the credentials the request is
// signed with; null makes the requests unsigned.
Result<std::unique_ptr<ApiClient>> StsClient(const ChainOptions& opts,
                                             std::shared_ptr<CredentialsProvider> signer) {
  auto settings = LoadAwsSettings(opts.env);
  if (settings.err) return {{}, settings.err};
  // A region given in the options goes before the one from the settings.
  std::string region = opts.region.empty() ? settings.value.region : opts.region;
  // With no region at all the global endpoint answers, as the SDKs do.
  if (region.empty()) region = "aws-global";
  // The endpoint's own signing region: the global (legacy) endpoint signs for us-east-1.
  auto endpoint = ResolveServiceEndpoint(kStsService, region, settings.value, opts.env);
  if (endpoint.err) return {{}, endpoint.err};
  ClientOptions co;
  co.signing_name = std::string(kStsService.signing_name);
  co.region = endpoint.value.signing_region;
  co.endpoint = endpoint.value.url;
  co.credentials = std::move(signer);
  co.transport = opts.transport;
  co.clock = opts.clock;
  co.sleep = opts.sleep;
  // Limits one attempt, not the call: with retries and the waits between them a retrieval can take
  // longer than ten seconds.
  co.attempt_timeout = std::chrono::seconds(10);
  co.retry = RetryPolicyFor(settings.value);
  co.user_agent = UserAgent(UserAgentProduct(), settings.value);
  return {std::make_unique<ApiClient>(std::move(co)), {}};
}

// The <Credentials> of an AssumeRole* reply.
Result<Credentials> ParseStsCredentials(std::string_view body, std::string_view action) {
  // An owned copy of the action name, used as the prefix of each error below.
  const std::string op(action);
  pugi::xml_document doc;
  if (Error err = ParseXml(doc, body)) return {{}, err.Wrap(op + ": ")};
  // The Query protocol wraps the answer in elements named after the action, so the action passed
  // here must be the one that was called.
  auto result = QueryResult(doc, action);
  if (result.err) return {{}, result.err.Wrap(op + ": ")};
  pugi::xml_node xc = result.value.child("Credentials");
  Credentials c;
  // A missing field becomes an empty string. For the two keys that ends in the error below.
  c.AccessKeyID = XmlText(xc, "AccessKeyId").value_or("");
  c.SecretAccessKey = XmlText(xc, "SecretAccessKey").value_or("");
  c.SessionToken = XmlText(xc, "SessionToken").value_or("");
  XmlFields f;
  // A time that cannot be read is reported through f.err() and not by the return value, so the
  // next line has to check it before the credentials are used.
  c.Expires = f.Time(xc, "Expiration");
  if (f.err()) return {{}, f.err().Wrap(op + ": ")};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return {{}, Error::New(op + ": reply without credentials")};
  }
  return {std::move(c), {}};
}

// Assumes a role on behalf of other credentials. The label names the source in Name(), in errors
// and in the log.
class AssumeRoleSource : public CredentialSource {
 public:
  AssumeRoleSource(ChainOptions opts, std::shared_ptr<CredentialsProvider> source,
                   RoleToAssume role, std::string label)
      : opts_(std::move(opts)),
        source_(std::move(source)),
        role_(std::move(role)),
        label_(std::move(label)) {}
  std::string Name() const override { return "assume role (" + label_ + ")"; }
  Result<Lookup> Retrieve() override {
    // source_ is copied into the client, not moved, because the next retrieval needs it again.
    auto sts = StsClient(opts_, source_);
    if (sts.err) return {{}, sts.err.Wrap(label_ + ": ")};
    // The session name is worked out on each retrieval, so a generated one changes with the clock.
    Params params = {{"RoleArn", role_.role_arn},
                     {"RoleSessionName", SessionName(role_, opts_.clock)}};
    // Left out when not configured, so that STS applies its default of one hour.
    if (role_.duration_seconds) {
      params.emplace_back("DurationSeconds", std::to_string(*role_.duration_seconds));
    }
    if (!role_.external_id.empty()) params.emplace_back("ExternalId", role_.external_id);
    auto body = sts.value->CallQuery("AssumeRole", "2011-06-15", params);
    // Names the role as well as the label, since a refusal usually concerns the right to assume
    // that role.
    if (body.err) return {{}, fmt::Errorf("%s: role %s: %s", label_, role_.role_arn, body.err)};
    auto c = ParseStsCredentials(body.value, "AssumeRole");
    if (c.err) return {{}, c.err.Wrap(label_ + ": ")};
    c.value.Source = Name();
    // Logs the role and the label only; the keys stay out of the log.
    log::Debugf("aws: assumed role %s for %s", role_.role_arn, label_);
    return {Lookup{std::move(c.value), {}}, {}};
  }

 private:
  ChainOptions opts_;
  std::shared_ptr<CredentialsProvider> source_;
  RoleToAssume role_;
  std::string label_;
};

// Exchanges the token in a file for role credentials. Only the path is kept, and the file is read
// on each retrieval, so a token that was replaced on disk is used the next time.
class WebIdentityFileSource : public CredentialSource {
 public:
  WebIdentityFileSource(ChainOptions opts, std::string token_file, RoleToAssume role,
                        std::string label)
      : opts_(std::move(opts)),
        token_file_(std::move(token_file)),
        role_(std::move(role)),
        label_(std::move(label)) {}
  // The label is optional here: without one the name is "web identity", with the label "x" it is
  // "web identity (x)".
  std::string Name() const override {
    return label_.empty() ? "web identity" : "web identity (" + label_ + ")";
  }
  Result<Lookup> Retrieve() override {
    auto token = files::ReadWholeFile(token_file_);
    // The prefix of the errors below. It carries its own colon and space, so that an empty label
    // leaves no stray ": " at the start.
    const std::string in = label_.empty() ? "" : label_ + ": ";
    if (!token) {
      return {{}, fmt::Errorf("%scannot read web identity token file %s", in, token_file_)};
    }
    auto sts = StsClient(opts_, nullptr);  // unsigned: the token is the proof
    if (sts.err) return {{}, sts.err.Wrap(in)};
    // The token is trimmed because a line break at the end of the file would otherwise be sent as
    // part of it.
    auto body = sts.value->CallQuery("AssumeRoleWithWebIdentity", "2011-06-15",
                                     {{"RoleArn", role_.role_arn},
                                      {"RoleSessionName", SessionName(role_, opts_.clock)},
                                      {"WebIdentityToken", std::string(fmt::Trim(*token))}});
    if (body.err) return {{}, body.err.Wrap(in)};
    auto c = ParseStsCredentials(body.value, "AssumeRoleWithWebIdentity");
    if (c.err) return {{}, c.err.Wrap(in)};
    // Set after parsing, as the reply itself does not say which source asked for it.
    c.value.Source = Name();
    return {Lookup{std::move(c.value), {}}, {}};
  }

 private:
  ChainOptions opts_;
  std::string token_file_;
  RoleToAssume role_;
  std::string label_;
};

}  // namespace

// The options are copied into the source, while the provider is shared with whoever else holds it.
std::unique_ptr<CredentialSource> NewAssumeRoleSource(const ChainOptions& opts,
                                                      std::shared_ptr<CredentialsProvider> source,
                                                      RoleToAssume role, std::string label) {
  return std::make_unique<AssumeRoleSource>(opts, std::move(source), std::move(role),
                                            std::move(label));
}

// The file is not opened here, so a missing token file shows up at the first Retrieve and not when
// the source is made.
std::unique_ptr<CredentialSource> NewWebIdentityFileSource(const ChainOptions& opts,
                                                           std::string token_file,
                                                           RoleToAssume role, std::string label) {
  return std::make_unique<WebIdentityFileSource>(opts, std::move(token_file), std::move(role),
                                                 std::move(label));
}

}  // namespace om::aws
