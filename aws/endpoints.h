// Where each service of a region is reached: the public endpoints per partition, or the URL an
// operator sets with AWS_ENDPOINT_URL_<SERVICE> or AWS_ENDPOINT_URL (ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "aws/credentials.h"

namespace om::aws {

struct Partition {
  std::string id;          // "aws", "aws-cn", "aws-us-gov", "aws-iso", ...
  std::string dns_suffix;  // "amazonaws.com", "amazonaws.com.cn", ...
};
Partition PartitionOf(std::string_view region);

// A region must be a non-empty DNS label of lower-case letters, digits and "-".
Error ValidateRegion(std::string_view region);

// The base URL (without a trailing "/") for the service whose host name starts with
// `host_prefix` ("rds", "ssm", "sts"). `env_ids` are the service's names in the
// AWS_ENDPOINT_URL_<ID> variables, checked in order before AWS_ENDPOINT_URL.
Result<std::string> ResolveEndpoint(std::string_view host_prefix,
                                    std::initializer_list<std::string_view> env_ids,
                                    std::string_view region, const Getenv& env);

}  // namespace om::aws
