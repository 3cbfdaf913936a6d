#include "aws/endpoints.h"

#include <cctype>

#include "aws/sigv4.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"

namespace om::aws {

Partition PartitionOf(std::string_view region) {
  struct Row {
    std::string_view prefix, id, suffix;
  };
  static constexpr Row kRows[] = {
      {"cn-", "aws-cn", "amazonaws.com.cn"},       {"us-gov-", "aws-us-gov", "amazonaws.com"},
      {"us-isob-", "aws-iso-b", "sc2s.sgov.gov"},  {"us-isof-", "aws-iso-f", "csp.hci.ic.gov"},
      {"eu-isoe-", "aws-iso-e", "cloud.adc-e.uk"}, {"us-iso-", "aws-iso", "c2s.ic.gov"},
  };
  for (const auto& row : kRows) {
    if (region.starts_with(row.prefix)) return {std::string(row.id), std::string(row.suffix)};
  }
  return {"aws", "amazonaws.com"};
}

Error ValidateRegion(std::string_view region) {
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-';
  for (char c : region) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      ok = false;
    }
  }
  if (!ok) return fmt::Errorf("invalid AWS region %q", region);
  return {};
}

Result<std::string> ResolveEndpoint(std::string_view host_prefix,
                                    std::initializer_list<std::string_view> env_ids,
                                    std::string_view region, const Getenv& env) {
  std::string configured;
  std::string variable;
  if (!fmt::EqualFold(EnvOr(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"), "true")) {
    for (std::string_view id : env_ids) {
      variable = "AWS_ENDPOINT_URL_" + std::string(id);
      configured = EnvOr(env, variable);
      if (!configured.empty()) break;
    }
    if (configured.empty()) {
      variable = "AWS_ENDPOINT_URL";
      configured = EnvOr(env, variable);
    }
  }
  if (!configured.empty()) {
    auto parts = SplitUrl(configured);
    if (parts.err || (parts.value.scheme != "http" && parts.value.scheme != "https")) {
      return {{}, fmt::Errorf("%s: invalid endpoint URL %q", variable, configured)};
    }
    while (configured.ends_with('/')) configured.pop_back();
    return {configured, {}};
  }
  if (region.empty()) {
    // STS alone has a global endpoint; every other service needs a region.
    if (host_prefix == "sts") return {"https://sts.amazonaws.com", {}};
    return {{}, Error::New("no AWS region configured (set AWS_REGION or a profile region)")};
  }
  if (Error err = ValidateRegion(region)) return {{}, err};
  return {"https://" + std::string(host_prefix) + "." + std::string(region) + "." +
              PartitionOf(region).dns_suffix,
          {}};
}

}  // namespace om::aws
