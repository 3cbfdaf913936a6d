/*
 * Sends DocumentDB requests as AWS query calls, turns the XML replies into typed records, and
 * splits and re-joins ARNs. Every operation takes the same path: call through the ApiClient, parse
 * the body, find the result element, then copy its children into the output struct. The two
 * Describe operations also check the record count before reading, and collect conversion errors in
 * one XmlFields that is tested after the loop, so a caller gets a whole reply or an error. The
 * resolver holds an environment and builds a new client and service on each Resolve.
 */
#include <utility>

#include "aws/docdb_client.h"
#include "aws/wire.h"
#include "core/textfmt/format.h"

namespace om::aws {

// The "arn" prefix is not stored in the struct, so it is put back here. For text that ParseArn
// accepted, the result equals that text.
std::string Arn::String() const {
  return "arn:" + Partition + ":" + Service + ":" + Region + ":" + AccountID + ":" + Resource;
}

Result<Arn> ParseArn(const std::string& text) {
  // The match is case-sensitive, so "ARN:aws:..." is refused. It also fixes parts[0] to "arn",
  // which is why that part is left out of the result.
  if (!text.starts_with("arn:")) return {{}, Error::New("arn: invalid prefix")};
  std::string parts[6];
  size_t start = 0;
  // Five colons close the first five parts, and whatever follows belongs to the resource.
  // "arn:aws-cn:rds:cn-north-1:1:cluster:a:b:c" therefore ends with the resource "cluster:a:b:c".
  // Empty parts are accepted: "arn:::::" gives five empty fields.
  for (int i = 0; i < 5; ++i) {
    size_t colon = text.find(':', start);
    if (colon == std::string::npos) return {{}, Error::New("arn: not enough sections")};
    parts[i] = text.substr(start, colon - start);
    start = colon + 1;
  }
  parts[5] = text.substr(start);
  return {Arn{parts[1], parts[2], parts[3], parts[4], parts[5]}, {}};
}

namespace {

constexpr char kVersion[] = "2014-10-31";

// A port that a host can be reached on; anything else in a reply is malformed, not a port.
constexpr int64_t kPortMin = 1;
constexpr int64_t kPortMax = 65535;

// The returned node is a handle into `doc`, so the caller owns the document and must keep it alive
// while it reads. Errors from here get the action name as prefix; CallQuery's errors are passed on
// by the operations as they come.
Result<pugi::xml_node> Parse(pugi::xml_document& doc, const std::string& body, const char* action) {
  if (Error err = ParseXml(doc, body)) return {{}, err.Wrap(std::string(action) + ": ")};
  auto r = QueryResult(doc, action);
  if (r.err) return {{}, r.err.Wrap(std::string(action) + ": ")};
  return r;
}

class DocdbServiceImpl : public DocdbService {
 public:
  explicit DocdbServiceImpl(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}

  Result<DescribeDBClustersOutput> DescribeDBClusters(const DescribeDBClustersInput& in) override {
    static constexpr char kAction[] = "DescribeDBClusters";
    auto body =
        client_->CallQuery(kAction, kVersion, {{"DBClusterIdentifier", in.DBClusterIdentifier}});
    if (body.err) return {{}, body.err};
    pugi::xml_document doc;
    auto result = Parse(doc, body.value, kAction);
    if (result.err) return {{}, result.err};
    // pugixml returns a null node for a missing element, and a null node has no children, so the
    // loop below needs no check of its own.
    const pugi::xml_node clusters = result.value.child("DBClusters");
    // Checked before the loop so that an oversized reply is refused before any record is built.
    if (Error err = CheckRecordCount(clusters, "DBCluster")) {
      return {{}, err.Wrap(std::string(kAction) + ": ")};
    }
    DescribeDBClustersOutput out;
    // Shared by all records of the reply. A failed conversion does not stop the loop; it is
    // remembered here and reported once at the end.
    XmlFields f;
    for (pugi::xml_node n : clusters.children("DBCluster")) {
      DBCluster c;
      c.BackupRetentionPeriod = f.Int(n, "BackupRetentionPeriod");
      c.ClusterCreateTime = f.Time(n, "ClusterCreateTime");
      c.DBClusterArn = XmlText(n, "DBClusterArn");
      c.DBClusterIdentifier = XmlText(n, "DBClusterIdentifier");
      for (pugi::xml_node m : n.child("DBClusterMembers").children("DBClusterMember")) {
        c.DBClusterMembers.push_back(
            DBClusterMember{XmlText(m, "DBInstanceIdentifier"), f.Bool(m, "IsClusterWriter")});
      }
      c.DBClusterParameterGroup = XmlText(n, "DBClusterParameterGroup");
      c.DBSubnetGroup = XmlText(n, "DBSubnetGroup");
      c.DbClusterResourceId = XmlText(n, "DbClusterResourceId");
      c.DeletionProtection = f.Bool(n, "DeletionProtection");
      c.Endpoint = XmlText(n, "Endpoint");
      c.Engine = XmlText(n, "Engine");
      c.EngineVersion = XmlText(n, "EngineVersion");
      c.HostedZoneId = XmlText(n, "HostedZoneId");
      c.LatestRestorableTime = f.Time(n, "LatestRestorableTime");
      c.MasterUsername = XmlText(n, "MasterUsername");
      c.MultiAZ = f.Bool(n, "MultiAZ");
      // The range is passed because a port has narrower limits than other integers. Port 99999 is
      // recorded as an error, while an absent element leaves the field empty.
      c.Port = f.Int(n, "Port", kPortMin, kPortMax);
      c.ReaderEndpoint = XmlText(n, "ReaderEndpoint");
      c.Status = XmlText(n, "Status");
      c.StorageEncrypted = f.Bool(n, "StorageEncrypted");
      out.DBClusters.push_back(std::move(c));
    }
    // Must come before the return of `out`: after a failed conversion the records built so far are
    // incomplete and are dropped.
    if (f.err()) return {{}, f.err().Wrap(std::string(kAction) + ": ")};
    return {std::move(out), {}};
  }

  Result<DescribeDBInstancesOutput> DescribeDBInstances(
      const DescribeDBInstancesInput& in) override {
    static constexpr char kAction[] = "DescribeDBInstances";
    Params params;
    // The query protocol numbers list entries from 1, hence i + 1 and j + 1. One filter
    // "db-cluster-id" with the value "docs" becomes Filters.Filter.1.Name=db-cluster-id and
    // Filters.Filter.1.Values.Value.1=docs.
    for (size_t i = 0; i < in.Filters.size(); ++i) {
      std::string prefix = fmt::Sprintf("Filters.Filter.%d.", i + 1);
      params.emplace_back(prefix + "Name", in.Filters[i].Name);
      for (size_t j = 0; j < in.Filters[i].Values.size(); ++j) {
        params.emplace_back(prefix + fmt::Sprintf("Values.Value.%d", j + 1),
                            in.Filters[i].Values[j]);
      }
    }
    auto body = client_->CallQuery(kAction, kVersion, params);
    if (body.err) return {{}, body.err};
    pugi::xml_document doc;
    auto result = Parse(doc, body.value, kAction);
    if (result.err) return {{}, result.err};
    const pugi::xml_node instances = result.value.child("DBInstances");
    if (Error err = CheckRecordCount(instances, "DBInstance")) {
      return {{}, err.Wrap(std::string(kAction) + ": ")};
    }
    DescribeDBInstancesOutput out;
    XmlFields f;
    for (pugi::xml_node n : instances.children("DBInstance")) {
      DBInstance d;
      d.DBInstanceArn = XmlText(n, "DBInstanceArn");
      d.DBInstanceIdentifier = XmlText(n, "DBInstanceIdentifier");
      d.DBInstanceStatus = XmlText(n, "DBInstanceStatus");
      // Set only when the element exists, so callers can tell an instance without an endpoint from
      // one whose endpoint has empty fields.
      if (pugi::xml_node e = n.child("Endpoint")) {
        d.Endpoint = Endpoint{XmlText(e, "Address"), f.Int(e, "Port", kPortMin, kPortMax)};
      }
      out.DBInstances.push_back(std::move(d));
    }
    if (f.err()) return {{}, f.err().Wrap(std::string(kAction) + ": ")};
    return {std::move(out), {}};
  }

  Result<ListTagsForResourceOutput> ListTagsForResource(
      const ListTagsForResourceInput& in) override {
    static constexpr char kAction[] = "ListTagsForResource";
    auto body = client_->CallQuery(kAction, kVersion, {{"ResourceName", in.ResourceName}});
    if (body.err) return {{}, body.err};
    pugi::xml_document doc;
    auto result = Parse(doc, body.value, kAction);
    if (result.err) return {{}, result.err};
    ListTagsForResourceOutput out;
    // Keys and values are plain text, so no conversion can fail and no XmlFields is needed. Tags
    // keep the order of the reply, and duplicates are not merged.
    for (pugi::xml_node n : result.value.child("TagList").children("Tag")) {
      out.TagList.push_back(Tag{XmlText(n, "Key"), XmlText(n, "Value")});
    }
    return {std::move(out), {}};
  }

 private:
  std::shared_ptr<ApiClient> client_;
};

class AwsDocdbResolver : public DocdbResolver {
 public:
  explicit AwsDocdbResolver(AwsEnvironment environment) : environment_(std::move(environment)) {}
  // An empty region is passed on as it is; NewServiceClient settles it from the environment.
  // Nothing is cached, so two calls for one region give two separate services.
  Result<std::shared_ptr<DocdbService>> Resolve(const std::string& region) override {
    auto client = NewServiceClient(environment_, kDocdbService, region);
    if (client.err) return {{}, client.err};
    return {NewDocdbService(std::move(client.value)), {}};
  }

 private:
  AwsEnvironment environment_;
};

}  // namespace

std::shared_ptr<DocdbService> NewDocdbService(std::shared_ptr<ApiClient> client) {
  return std::make_shared<DocdbServiceImpl>(std::move(client));
}

std::shared_ptr<DocdbResolver> NewAwsDocdbResolver(AwsEnvironment environment) {
  return std::make_shared<AwsDocdbResolver>(std::move(environment));
}

}  // namespace om::aws
