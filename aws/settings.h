// The settings that every AWS client of the agent shares, read as the AWS SDKs read them: each
// from its environment variable, else from the chosen profile of the shared files, else its
// default. Credentials are not among them (credentials.h finds those).
//
//   auto settings = LoadAwsSettings(env);
//   if (settings.err) return settings.err;   // e.g. AWS_RETRY_MODE: invalid retry mode "fast"
//
// | setting                          | environment variable                 | profile key      |
// | region                           | AWS_REGION, AWS_DEFAULT_REGION       | region           |
// | use_fips_endpoint                | AWS_USE_FIPS_ENDPOINT                | use_fips_endpoint |
// | use_dualstack_endpoint           | AWS_USE_DUALSTACK_ENDPOINT           |
// use_dualstack_endpoint | | ignore_configured_endpoint_urls  | AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
// | (same name)      | | sts_regional_endpoints           | AWS_STS_REGIONAL_ENDPOINTS           |
// (same name)      | | retry_mode, max_attempts         | AWS_RETRY_MODE, AWS_MAX_ATTEMPTS     |
// (same names)     | | ca_bundle                        | AWS_CA_BUNDLE                        |
// ca_bundle        | | sdk_ua_app_id                    | AWS_SDK_UA_APP_ID                    |
// sdk_ua_app_id    | | endpoint_url                     | AWS_ENDPOINT_URL(_<SERVICE>)         |
// endpoint_url, services |
//
// A variable set to the empty text counts as unset. Booleans are true only for "true" in any
// case, as botocore reads them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "core/errors/error.h"

namespace om::aws {

enum class RetryMode { kStandard, kLegacy, kAdaptive };
std::string_view RetryModeName(RetryMode mode);

// Which STS endpoint a region's client uses: its own (regional), or for the regions that had no
// regional endpoint of their own at first, the global one (legacy).
enum class StsEndpoints { kRegional, kLegacy };

struct AwsSettings {
  std::string profile;  // the profile the file settings came from
  std::string region;   // empty: none configured
  bool use_fips_endpoint = false;
  bool use_dualstack_endpoint = false;
  bool ignore_configured_endpoint_urls = false;
  StsEndpoints sts_regional_endpoints = StsEndpoints::kRegional;
  RetryMode retry_mode = RetryMode::kStandard;
  int max_attempts = 0;   // 0: the mode's default
  std::string ca_bundle;  // a PEM file; empty: the transport's own roots
  std::string app_id;     // sdk_ua_app_id, sent in the User-Agent

  // Endpoints configured in the files: the profile's endpoint_url, and per service (by the
  // service's id, "docdb", "ssm", "sts") the endpoint_url of the [services NAME] section the
  // profile names with its "services" key.
  std::string profile_endpoint_url;
  std::map<std::string, std::string> services_endpoint_urls;

  // The attempts of one request in all: max_attempts, else 5 in legacy mode and 3 otherwise.
  int Attempts() const;
};

// Reads every setting. Errors name the variable or the profile key and the value refused: an
// unknown retry mode or STS endpoint choice, a max_attempts that is not a whole number of at
// least 1, and a profile whose "services" key names a section that does not exist.
Result<AwsSettings> LoadAwsSettings(const Getenv& env);

// The endpoint URL configured for the service with id `service_id` ("docdb", "ssm", "sts"),
// highest first: AWS_ENDPOINT_URL_<ID>, AWS_ENDPOINT_URL, the services section, the profile's
// endpoint_url. Empty when none is, or when configured endpoints are ignored. `source` (when not
// null) names where the URL came from, for errors.
std::string ConfiguredEndpointUrl(const AwsSettings& settings, const Getenv& env,
                                  std::string_view service_id, std::string* source = nullptr);

}  // namespace om::aws
