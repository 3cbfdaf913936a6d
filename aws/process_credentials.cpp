/*
 * Gets AWS credentials by running a command and reading the JSON it prints. Each Retrieve runs the
 * command anew, as nothing is cached here, and the output is parsed only once the run is known to
 * have succeeded. The parser knows nothing of the profile, so Retrieve adds the profile to errors
 * and to the credentials' Source.
 */
#include "aws/process_credentials.h"

#include <nlohmann/json.hpp>

#include "aws/wire.h"
#include "core/jsonread/depth.h"
#include "core/textfmt/format.h"

namespace om::aws {

Result<Credentials> ParseProcessCredentials(std::string_view output) {
  auto j = jsonread::ParseOrDiscard(output);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, Error::New("the output is not a JSON object")};
  }
  // `contains` comes first because operator[] on a missing key would add it. The integer test
  // refuses 1.0, which compares equal to 1.
  if (!j.contains("Version") || !j["Version"].is_number_integer() || j["Version"] != 1) {
    return {{}, Error::New("the output's Version is not 1")};
  }
  auto text = [&](const char* key) -> Result<std::string> {
    // A missing key and a null both give an empty string without an error, so the caller decides
    // whether the field is required.
    if (!j.contains(key) || j[key].is_null()) return {{}, {}};
    if (!j[key].is_string()) return {{}, fmt::Errorf("the output's %s is not a string", key)};
    return {j[key].get<std::string>(), {}};
  };
  Credentials c;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"AccessKeyId", &c.AccessKeyID},
                          {"SecretAccessKey", &c.SecretAccessKey},
                          {"SessionToken", &c.SessionToken}}) {
    auto v = text(key);
    if (v.err) return {{}, v.err};
    *out = std::move(v.value);
  }
  if (c.AccessKeyID.empty()) return {{}, Error::New("the output has no AccessKeyId")};
  if (c.SecretAccessKey.empty()) return {{}, Error::New("the output has no SecretAccessKey")};
  auto exp = text("Expiration");
  if (exp.err) return {{}, exp.err};
  if (!exp.value.empty()) {
    auto t = ParseIso8601(exp.value);
    // An unreadable time is an error, because leaving Expires unset would make the credentials
    // look as if they never expire.
    if (t.err) return {{}, Error::New("the output's Expiration is not an ISO 8601 time")};
    c.Expires = t.value;
  }
  return {std::move(c), {}};
}

namespace {

class ProcessSource : public CredentialSource {
 public:
  ProcessSource(std::string command_line, std::string profile, ChildLimits limits)
      : command_line_(std::move(command_line)), profile_(std::move(profile)), limits_(limits) {}
  std::string Name() const override {
    return fmt::Sprintf("credential_process (profile %s)", profile_);
  }
  Result<Lookup> Retrieve() override {
    // Leaves out the command line, whose arguments may hold a secret.
    const std::string what = fmt::Sprintf("profile %q: credential_process", profile_);
    auto run = RunCapturingOutput(command_line_, limits_);
    if (run.err) return {{}, run.err.Wrap(what + ": ")};
    if (!run.value.Succeeded()) {
      return {{}, fmt::Errorf("%s failed with %s", what, run.value.HowEnded())};
    }
    auto c = ParseProcessCredentials(run.value.output);
    if (c.err) return {{}, c.err.Wrap(what + ": ")};
    c.value.Source = Name();
    return {Lookup{std::move(c.value), {}}, {}};
  }

 private:
  std::string command_line_;
  std::string profile_;
  ChildLimits limits_;
};

}  // namespace

std::unique_ptr<CredentialSource> NewProcessSource(std::string command_line, std::string profile,
                                                   ChildLimits limits) {
  return std::make_unique<ProcessSource>(std::move(command_line), std::move(profile), limits);
}

}  // namespace om::aws
