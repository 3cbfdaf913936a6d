// What the cluster monitor asks of Amazon DocumentDB: three operations on a per-region service,
// and the resolver that makes that service for a region. Absent text and number fields in replies
// count as empty text and 0 (optional fields stay nullopt).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::aws {

using TimePoint = std::chrono::system_clock::time_point;

struct DBClusterMember {
  std::optional<std::string> DBInstanceIdentifier;
  std::optional<bool> IsClusterWriter;
};

struct DBCluster {
  std::optional<int64_t> BackupRetentionPeriod;
  std::optional<TimePoint> ClusterCreateTime;
  std::optional<std::string> DBClusterArn;
  std::optional<std::string> DBClusterIdentifier;
  std::vector<std::optional<DBClusterMember>> DBClusterMembers;
  std::optional<std::string> DBClusterParameterGroup;
  std::optional<std::string> DBSubnetGroup;
  std::optional<std::string> DbClusterResourceId;
  std::optional<bool> DeletionProtection;
  std::optional<std::string> Endpoint;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<std::string> HostedZoneId;
  std::optional<TimePoint> LatestRestorableTime;
  std::optional<std::string> MasterUsername;
  std::optional<bool> MultiAZ;
  std::optional<int64_t> Port;
  std::optional<std::string> ReaderEndpoint;
  std::optional<std::string> Status;
  std::optional<bool> StorageEncrypted;
};

struct Endpoint {
  std::optional<std::string> Address;
  std::optional<int64_t> Port;
};

struct DBInstance {
  std::optional<std::string> DBInstanceArn;
  std::optional<std::string> DBInstanceIdentifier;
  std::optional<std::string> DBInstanceStatus;
  std::optional<aws::Endpoint> Endpoint;  // absent while the instance is provisioned
};

struct Tag {
  std::optional<std::string> Key;
  std::optional<std::string> Value;
};

struct DescribeDBClustersInput {
  std::string DBClusterIdentifier;  // the cluster ARN
};
struct DescribeDBClustersOutput {
  std::vector<DBCluster> DBClusters;
};
struct Filter {
  std::string Name;
  std::vector<std::string> Values;
};
struct DescribeDBInstancesInput {
  std::vector<Filter> Filters;
};
struct DescribeDBInstancesOutput {
  std::vector<DBInstance> DBInstances;
};
struct ListTagsForResourceInput {
  std::string ResourceName;
};
struct ListTagsForResourceOutput {
  std::vector<Tag> TagList;
};

// The DocumentDB operations of one region.
class DocdbService {
 public:
  virtual ~DocdbService() = default;
  virtual Result<DescribeDBClustersOutput> DescribeDBClusters(
      const DescribeDBClustersInput& in) = 0;
  virtual Result<DescribeDBInstancesOutput> DescribeDBInstances(
      const DescribeDBInstancesInput& in) = 0;
  virtual Result<ListTagsForResourceOutput> ListTagsForResource(
      const ListTagsForResourceInput& in) = 0;
};

// Yields a DocumentDB service for a region.
class DocdbResolver {
 public:
  virtual ~DocdbResolver() = default;
  virtual Result<std::shared_ptr<DocdbService>> Resolve(const std::string& region) = 0;
};

// The one real resolver: credentials and every other setting from the standard AWS chain.
std::shared_ptr<DocdbResolver> NewAwsDocdbResolver();

// "arn:" partition ":" service ":" region ":" account ":" resource (the resource keeps further
// colons). Errors: "arn: invalid prefix", "arn: not enough sections".
struct Arn {
  std::string Partition, Service, Region, AccountID, Resource;
  std::string String() const;  // re-joined
};
Result<Arn> ParseArn(const std::string& text);

}  // namespace om::aws
