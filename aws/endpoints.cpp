/*
 * Turns a service and a region into the base URL that requests go to and the region they are
 * signed for. ResolveServiceEndpoint takes a configured URL first; without one it validates the
 * region, strips a FIPS marker, looks up the partition and joins service prefix, region and DNS
 * suffix into a host name. STS can leave that path early for its global endpoint. ResolveEndpoint
 * loads the settings itself, delegates to the same function and keeps just the URL.
 */
#include "aws/endpoints.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "aws/sigv4.h"
#include "core/textfmt/ascii.h"
#include "core/textfmt/format.h"

namespace om::aws {

namespace {

// The regions whose STS clients used the global endpoint before regional ones existed; with
// sts_regional_endpoints = legacy they still do.
constexpr std::array<std::string_view, 16> kLegacyGlobalStsRegions = {
    "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
    "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
    "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
    "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};

constexpr char kGlobalSts[] = "https://sts.amazonaws.com";
// Returned together with kGlobalSts: a signature names a region, and the global host name carries
// none.
constexpr char kGlobalStsSigningRegion[] = "us-east-1";

}  // namespace

Partition PartitionOf(std::string_view region) {
  struct Row {
    std::string_view prefix, id, suffix, dualstack_suffix;
  };
  // The closing hyphen keeps the prefixes disjoint: "us-isob-east-1" does not start with
  // "us-iso-", so row order does not matter.
  static constexpr Row kRows[] = {
      {"cn-", "aws-cn", "amazonaws.com.cn", "api.amazonwebservices.com.cn"},
      {"us-gov-", "aws-us-gov", "amazonaws.com", "api.aws"},
      {"us-isob-", "aws-iso-b", "sc2s.sgov.gov", "api.aws.scloud"},
      {"us-isof-", "aws-iso-f", "csp.hci.ic.gov", "api.aws.hci.ic.gov"},
      {"eu-isoe-", "aws-iso-e", "cloud.adc-e.uk", "api.cloud-aws.adc-e.uk"},
      {"us-iso-", "aws-iso", "c2s.ic.gov", "api.aws.ic.gov"},
      {"eusc-", "aws-eusc", "amazonaws.eu", "api.amazonwebservices.eu"},
  };
  for (const auto& row : kRows) {
    if (region.starts_with(row.prefix)) {
      return {std::string(row.id), std::string(row.suffix), std::string(row.dualstack_suffix)};
    }
  }
  // A region that matches no row, "aws-global" included, falls into the standard partition.
  return {"aws", "amazonaws.com", "api.aws"};
}

Error ValidateRegion(std::string_view region) {
  // The empty check comes first because front() and back() are undefined on an empty view.
  bool ok = !region.empty() && region.size() <= 63 && region.front() != '-' && region.back() != '-';
  // The region is pasted into a host name, where a "." or "/" would change the host addressed.
  for (char c : region) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      ok = false;
    }
  }
  if (!ok) return fmt::Errorf("invalid AWS region %q", region);
  return {};
}

Result<ServiceEndpoint> ResolveServiceEndpoint(const ServiceId& service, std::string_view region,
                                               const AwsSettings& settings, const Getenv& env) {
  std::string source;
  std::string configured = ConfiguredEndpointUrl(settings, env, service.id, &source);
  if (!configured.empty()) {
    auto parts = SplitUrl(configured);
    if (parts.err || (parts.value.scheme != "http" && parts.value.scheme != "https")) {
      return {{}, fmt::Errorf("%s: invalid endpoint URL %q", source, configured)};
    }
    while (configured.ends_with('/')) configured.pop_back();
    // The region is returned as given, unvalidated and possibly empty, since no host name is built
    // from it.
    return {{configured, std::string(region)}, {}};
  }
  const std::string prefix(service.host_prefix);
  // Compared by host prefix, not id, because ResolveEndpoint takes the id from its caller's
  // env_ids.
  const bool sts = service.host_prefix == kStsService.host_prefix;
  if (region.empty()) {
    // STS alone has a global endpoint; every other service needs a region.
    if (sts) return {{kGlobalSts, kGlobalStsSigningRegion}, {}};
    return {{}, Error::New("no AWS region configured (set AWS_REGION or a profile region)")};
  }
  if (Error err = ValidateRegion(region)) return {{}, err};

  std::string name(region);
  bool fips = settings.use_fips_endpoint;
  // Both markers are five characters long: "fips-us-east-1" and "us-east-1-fips" each become
  // "us-east-1".
  if (name.starts_with("fips-") || name.ends_with("-fips")) {
    name = name.starts_with("fips-") ? name.substr(5) : name.substr(0, name.size() - 5);
    fips = true;
    // Stripping can expose a bad edge: "fips--a" passes the first check but leaves "-a".
    if (Error err = ValidateRegion(name)) return {{}, err};
  }
  const bool dualstack = settings.use_dualstack_endpoint;
  // Looked up by the stripped name; "fips-us-gov-west-1" would miss the "us-gov-" row.
  const Partition partition = PartitionOf(name);
  std::string host;
  if (fips && dualstack) {
    host = prefix + "-fips." + name + "." + partition.dualstack_dns_suffix;
  } else if (fips) {
    // GovCloud's ordinary endpoints are FIPS endpoints already.
    host = partition.id == "aws-us-gov" ? prefix + "." + name + ".amazonaws.com"
                                        : prefix + "-fips." + name + "." + partition.dns_suffix;
  } else if (dualstack) {
    host = prefix + "." + name + "." + partition.dualstack_dns_suffix;
  } else if (sts && (name == "aws-global" ||
                     (settings.sts_regional_endpoints == StsEndpoints::kLegacy &&
                      std::find(kLegacyGlobalStsRegions.begin(), kLegacyGlobalStsRegions.end(),
                                name) != kLegacyGlobalStsRegions.end()))) {
    // Reached with FIPS and dual-stack both off. In legacy mode even "eu-west-1" is signed for
    // us-east-1 here.
    return {{kGlobalSts, kGlobalStsSigningRegion}, {}};
  } else {
    // For example, "rds" in "cn-north-1" gives "rds.cn-north-1.amazonaws.com.cn".
    host = prefix + "." + name + "." + partition.dns_suffix;
  }
  // STS signs for us-east-1 in the global pseudo-region, whatever host form it takes.
  return {{"https://" + host, sts && name == "aws-global" ? kGlobalStsSigningRegion : name}, {}};
}

Result<std::string> ResolveEndpoint(std::string_view host_prefix,
                                    std::initializer_list<std::string_view> env_ids,
                                    std::string_view region, const Getenv& env) {
  auto settings = LoadAwsSettings(env);
  if (settings.err) return {{}, settings.err};
  // Must outlive `service`, which holds a view of it. An empty env_ids falls back to the host
  // prefix.
  std::string id = env_ids.size() > 0 ? fmt::Lower(*env_ids.begin()) : std::string(host_prefix);
  ServiceId service{id, host_prefix, host_prefix};
  auto endpoint = ResolveServiceEndpoint(service, region, settings.value, env);
  if (endpoint.err) return {{}, endpoint.err};
  return {std::move(endpoint.value.url), {}};
}

}  // namespace om::aws
