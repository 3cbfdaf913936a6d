// Where each service of a region is reached: the URL an operator configured (settings.h), else
// the service's public endpoint in the region's partition, in its FIPS and dual-stack forms when
// the settings ask for them, and for STS the global endpoint where the settings or the region
// call for it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/settings.h"

namespace om::aws {

struct Partition {
  std::string id;                    // "aws", "aws-cn", "aws-us-gov", "aws-iso", ...
  std::string dns_suffix;            // "amazonaws.com", "amazonaws.com.cn", ...
  std::string dualstack_dns_suffix;  // "api.aws", "api.amazonwebservices.com.cn", ...
};
Partition PartitionOf(std::string_view region);

// A region must be a non-empty DNS label of lower-case letters, digits and "-".
Error ValidateRegion(std::string_view region);

// One service as the endpoint rules name it.
struct ServiceId {
  std::string_view id;            // in AWS_ENDPOINT_URL_<ID> (upper-cased) and [services] sections
  std::string_view host_prefix;   // the first label of its public host names
  std::string_view signing_name;  // its name in signatures
};
// DocumentDB's management API is served by the RDS endpoint and signed as "rds"; its own id is
// "docdb".
inline constexpr ServiceId kDocdbService{"docdb", "rds", "rds"};
inline constexpr ServiceId kSsmService{"ssm", "ssm", "ssm"};
inline constexpr ServiceId kStsService{"sts", "sts", "sts"};

struct ServiceEndpoint {
  std::string url;             // base URL without a trailing "/"
  std::string signing_region;  // the region the requests are signed for
};

// The endpoint of `service` in `region` under `settings`. A configured URL wins over every
// public form (FIPS and dual-stack do not apply to it) and is signed for `region`. A region
// written as a FIPS pseudo-region ("fips-us-east-1", "us-east-1-fips") is the region itself with
// FIPS on. Errors: a configured URL that is not http(s), no region (except for STS, whose global
// endpoint needs none), an invalid region.
Result<ServiceEndpoint> ResolveServiceEndpoint(const ServiceId& service, std::string_view region,
                                               const AwsSettings& settings, const Getenv& env);

// The base URL for the service whose host name starts with `host_prefix` ("rds", "ssm", "sts")
// and whose id is the first of `env_ids`, under the settings read from `env`. Kept for callers
// that sign with `region` themselves; ResolveServiceEndpoint also gives the signing region.
Result<std::string> ResolveEndpoint(std::string_view host_prefix,
                                    std::initializer_list<std::string_view> env_ids,
                                    std::string_view region, const Getenv& env);

}  // namespace om::aws
