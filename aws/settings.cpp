/*
 * Resolves environment variables and the shared profile into one AwsSettings value.
 * LoadAwsSettings loads the profile once and passes settings through Lookup, which keeps the
 * origin of a value beside it so that an error can name it; the first refused value ends the load.
 * Endpoints from the files are only collected there, the per-service ones through NestedSection.
 * ConfiguredEndpointUrl works later on the finished settings and reads the endpoint variables
 * itself at each call.
 */
#include "aws/settings.h"

#include "aws/shared_config.h"
#include "core/files/whole_file.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"
#include "core/textfmt/parse_int.h"

namespace om::aws {

namespace {

// One setting: its environment variable first, then the profile's key.
struct Source {
  std::string value;
  std::string where;  // "AWS_RETRY_MODE" or `profile "p" retry_mode`, for errors
};

// A null `variable` skips the environment. When neither place has a value, both fields come back
// empty, which callers take as "keep the default".
Source Lookup(const Getenv& env, const SharedProfile& profile, const char* variable,
              const char* key) {
  if (variable != nullptr) {
    if (std::string v = EnvOr(env, variable); !v.empty()) return {v, variable};
  }
  if (std::string v = profile.Get(key); !v.empty()) {
    return {v, fmt::Sprintf("profile %q %s", profile.name, key)};
  }
  return {};
}

// An unset value is false, and so are "1" and "yes".
bool IsTrue(const Source& s) { return fmt::EqualFold(s.value, "true"); }

// The sub-sections of one section of the config file, in the nested form
//
//   [services my-services]
//   docdb =
//     endpoint_url = https://...
//
// as service → (key → value), names and keys lower-cased. Nothing else of the file is read.
std::map<std::string, std::map<std::string, std::string>> NestedSection(std::string_view text,
                                                                        std::string_view section) {
  std::map<std::string, std::map<std::string, std::string>> out;
  bool inside = false;
  std::string current;  // the sub-section being filled; empty: none
  ForEachIniLine(text, [&](const IniLine& line) {
    if (line.header) {
      inside = line.section == section;
      // Without this, an indented line right after a header would land in the sub-section left
      // open by the section before.
      current.clear();
      return;
    }
    if (!inside) return;
    if (!line.indented) {
      // "docdb =" opens a sub-section; a plain "key = value" line at this level closes it.
      current = line.value.empty() ? line.key : "";
      // Creates the entry even if no keys follow, so a sub-section without keys still appears in
      // the result.
      if (!current.empty()) out[current];
      return;
    }
    // A key given twice keeps its last value. Indented lines with no open sub-section are dropped.
    if (!current.empty()) out[current][line.key] = line.value;
  });
  return out;
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a mode added
// later. Until it has a case, such a mode is named "standard".
std::string_view RetryModeName(RetryMode mode) {
  switch (mode) {
    case RetryMode::kLegacy:
      return "legacy";
    case RetryMode::kAdaptive:
      return "adaptive";
    case RetryMode::kStandard:
      break;
  }
  return "standard";
}

// Zero is free to mean "not set" because LoadAwsSettings refuses a configured 0.
int AwsSettings::Attempts() const {
  if (max_attempts > 0) return max_attempts;
  return retry_mode == RetryMode::kLegacy ? 5 : 3;
}

Result<AwsSettings> LoadAwsSettings(const Getenv& env) {
  SharedProfile profile = LoadSharedProfile(env);
  AwsSettings s;
  s.profile = profile.name;

  // Lookup takes a single variable, so AWS_REGION is tried by itself first; AWS_DEFAULT_REGION and
  // then the profile count only when it is empty.
  s.region = EnvOr(env, "AWS_REGION");
  if (s.region.empty()) s.region = Lookup(env, profile, "AWS_DEFAULT_REGION", "region").value;
  // The first non-empty value decides, even a false one: AWS_USE_FIPS_ENDPOINT=false turns off a
  // "true" in the profile.
  s.use_fips_endpoint = IsTrue(Lookup(env, profile, "AWS_USE_FIPS_ENDPOINT", "use_fips_endpoint"));
  s.use_dualstack_endpoint =
      IsTrue(Lookup(env, profile, "AWS_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint"));
  s.ignore_configured_endpoint_urls = IsTrue(Lookup(
      env, profile, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "ignore_configured_endpoint_urls"));
  // Only the path is kept; the bundle is not opened here.
  s.ca_bundle = Lookup(env, profile, "AWS_CA_BUNDLE", "ca_bundle").value;
  s.app_id = Lookup(env, profile, "AWS_SDK_UA_APP_ID", "sdk_ua_app_id").value;

  Source sts = Lookup(env, profile, "AWS_STS_REGIONAL_ENDPOINTS", "sts_regional_endpoints");
  // The comparison is exact, so "Legacy" is refused. An empty value or "regional" leaves the
  // struct's default in place.
  if (sts.value == "legacy") {
    s.sts_regional_endpoints = StsEndpoints::kLegacy;
  } else if (!sts.value.empty() && sts.value != "regional") {
    return {{},
            fmt::Errorf("%s: invalid STS endpoint choice %q (want regional or legacy)", sts.where,
                        sts.value)};
  }

  Source mode = Lookup(env, profile, "AWS_RETRY_MODE", "retry_mode");
  if (mode.value == "legacy") {
    s.retry_mode = RetryMode::kLegacy;
  } else if (mode.value == "adaptive") {
    s.retry_mode = RetryMode::kAdaptive;
  } else if (!mode.value.empty() && mode.value != "standard") {
    return {{},
            fmt::Errorf("%s: invalid retry mode %q (want standard, legacy or adaptive)", mode.where,
                        mode.value)};
  }

  Source attempts = Lookup(env, profile, "AWS_MAX_ATTEMPTS", "max_attempts");
  if (!attempts.value.empty()) {
    // Blanks around the number are allowed, so " 4 " gives 4, while 0 and 1001 are refused. The
    // upper bound also guarantees that the cast to int below loses nothing.
    auto [n, err] = fmt::ParseDecimalInt(std::string(fmt::Trim(attempts.value)));
    if (err || n < 1 || n > 1000) {
      return {{},
              fmt::Errorf("%s: invalid max_attempts %q (want a whole number from 1 to 1000)",
                          attempts.where, attempts.value)};
    }
    s.max_attempts = static_cast<int>(n);
  }

  // Read from the profile alone: AWS_ENDPOINT_URL is left to ConfiguredEndpointUrl, which ranks it
  // above the services section.
  s.profile_endpoint_url = profile.Get("endpoint_url");
  if (std::string section = profile.Get("services"); !section.empty()) {
    auto text = files::ReadWholeFile(profile.config_path);
    auto services = NestedSection(text ? *text : "", "services " + section);
    // An empty result has two causes, and ParseIni tells them apart. A section that exists but has
    // no sub-sections is accepted; a missing section or an unreadable file is an error.
    if (services.empty() && !(text && ParseIni(*text).contains("services " + section))) {
      return {{},
              fmt::Errorf("profile %q names the services section %q, which %s does not hold",
                          profile.name, section, profile.config_path)};
    }
    for (const auto& [service, keys] : services) {
      // A service without a URL gets no entry, so ConfiguredEndpointUrl goes on to the profile's
      // endpoint_url for it.
      if (auto it = keys.find("endpoint_url"); it != keys.end() && !it->second.empty()) {
        s.services_endpoint_urls[service] = it->second;
      }
    }
  }
  return {std::move(s), {}};
}

std::string ConfiguredEndpointUrl(const AwsSettings& settings, const Getenv& env,
                                  std::string_view service_id, std::string* source) {
  if (settings.ignore_configured_endpoint_urls) return {};
  // Writes `source` only when a URL is found; otherwise the caller's string stays as it was.
  auto found = [&](std::string url, std::string where) {
    if (source) *source = std::move(where);
    return url;
  };
  std::string variable = "AWS_ENDPOINT_URL_";
  for (char c : service_id) {
    // "docdb" gives AWS_ENDPOINT_URL_DOCDB, and a hyphen becomes an underscore. The cast to
    // unsigned char is needed because std::toupper is undefined for negative char values.
    variable += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (std::string v = EnvOr(env, variable); !v.empty()) return found(v, variable);
  if (std::string v = EnvOr(env, "AWS_ENDPOINT_URL"); !v.empty()) {
    return found(v, "AWS_ENDPOINT_URL");
  }
  // The id is looked up exactly as given, without the change of case made for the variable's name.
  if (auto it = settings.services_endpoint_urls.find(std::string(service_id));
      it != settings.services_endpoint_urls.end()) {
    return found(it->second,
                 fmt::Sprintf("profile %q services %s endpoint_url", settings.profile, service_id));
  }
  if (!settings.profile_endpoint_url.empty()) {
    return found(settings.profile_endpoint_url,
                 fmt::Sprintf("profile %q endpoint_url", settings.profile));
  }
  return {};
}

}  // namespace om::aws
