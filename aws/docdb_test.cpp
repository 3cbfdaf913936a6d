/*
 * Tests the DocumentDB service, the ARN parser and the resolver without a network. The service
 * tests queue a canned XML reply on a fake transport, call one operation, and then compare both
 * the request body that was sent and the records or error that came back. Malformed and oversized
 * replies are driven by tables, with small lambdas that build the XML around the one value under
 * test. The resolver test has no direct view of the chosen endpoint, so it sends a request through
 * the resolved service and reads the URL from the fake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/docdb_client.h"
#include "aws/testing/fakes.h"

namespace om::aws {
namespace {

using namespace std::chrono;

// The first cluster carries every field that DescribeDBClusters reads, with two members of which
// the second is the writer. The second cluster has only an identifier, to show what absent fields
// turn into. One time has milliseconds and the other a +02:00 offset, so both forms are covered.
constexpr char kClusters[] =
    R"(<DescribeDBClustersResponse xmlns="http://rds.amazonaws.com/doc/2014-10-31/">
  <DescribeDBClustersResult>
    <DBClusters>
      <DBCluster>
        <BackupRetentionPeriod>7</BackupRetentionPeriod>
        <ClusterCreateTime>2023-05-04T09:10:11.123Z</ClusterCreateTime>
        <DBClusterArn>arn:aws:rds:us-east-1:123456789012:cluster:docs</DBClusterArn>
        <DBClusterIdentifier>docs</DBClusterIdentifier>
        <DBClusterMembers>
          <DBClusterMember>
            <DBInstanceIdentifier>docs-a</DBInstanceIdentifier>
            <IsClusterWriter>false</IsClusterWriter>
          </DBClusterMember>
          <DBClusterMember>
            <DBInstanceIdentifier>docs-b</DBInstanceIdentifier>
            <IsClusterWriter>true</IsClusterWriter>
          </DBClusterMember>
        </DBClusterMembers>
        <DBClusterParameterGroup>default.docdb5.0</DBClusterParameterGroup>
        <DBSubnetGroup>default</DBSubnetGroup>
        <DbClusterResourceId>cluster-ABCDEF</DbClusterResourceId>
        <DeletionProtection>true</DeletionProtection>
        <Endpoint>docs.cluster-x.us-east-1.docdb.amazonaws.com</Endpoint>
        <Engine>docdb</Engine>
        <EngineVersion>5.0.0</EngineVersion>
        <HostedZoneId>ZNKXH85TT8WVW</HostedZoneId>
        <LatestRestorableTime>2024-01-15T10:30:00+02:00</LatestRestorableTime>
        <MasterUsername>admin</MasterUsername>
        <MultiAZ>false</MultiAZ>
        <Port>27017</Port>
        <ReaderEndpoint>docs.cluster-ro-x.us-east-1.docdb.amazonaws.com</ReaderEndpoint>
        <Status>available</Status>
        <StorageEncrypted>true</StorageEncrypted>
      </DBCluster>
      <DBCluster>
        <DBClusterIdentifier>bare</DBClusterIdentifier>
      </DBCluster>
    </DBClusters>
  </DescribeDBClustersResult>
  <ResponseMetadata><RequestId>1</RequestId></ResponseMetadata>
</DescribeDBClustersResponse>)";

// The second instance is still "creating" and has no Endpoint element, which is the case the
// optional Endpoint exists for.
constexpr char kInstances[] =
    R"(<DescribeDBInstancesResponse xmlns="http://rds.amazonaws.com/doc/2014-10-31/">
  <DescribeDBInstancesResult>
    <DBInstances>
      <DBInstance>
        <DBInstanceArn>arn:aws:rds:us-east-1:123456789012:db:docs-a</DBInstanceArn>
        <DBInstanceIdentifier>docs-a</DBInstanceIdentifier>
        <DBInstanceStatus>available</DBInstanceStatus>
        <Endpoint><Address>docs-a.x.docdb.amazonaws.com</Address><Port>27017</Port></Endpoint>
      </DBInstance>
      <DBInstance>
        <DBInstanceArn>arn:aws:rds:us-east-1:123456789012:db:docs-c</DBInstanceArn>
        <DBInstanceIdentifier>docs-c</DBInstanceIdentifier>
        <DBInstanceStatus>creating</DBInstanceStatus>
      </DBInstance>
    </DBInstances>
  </DescribeDBInstancesResult>
</DescribeDBInstancesResponse>)";

// Three shapes of a tag value: with text, present but empty, and missing altogether. The last two
// must stay distinguishable after parsing.
constexpr char kTags[] =
    R"(<ListTagsForResourceResponse xmlns="http://rds.amazonaws.com/doc/2014-10-31/">
  <ListTagsForResourceResult>
    <TagList>
      <Tag><Key>Name</Key><Value>prod-db</Value></Tag>
      <Tag><Key>empty</Key><Value></Value></Tag>
      <Tag><Key>novalue</Key></Tag>
    </TagList>
  </ListTagsForResourceResult>
</ListTagsForResourceResponse>)";

// A service wired to its own fake transport. Replies must be queued on `fake` before the operation
// is called; the requests sent can be read from it afterwards. Members are destroyed in reverse
// order, so the service goes before the fake that its transport came from.
struct Harness {
  testing::FakeTransport fake;
  std::shared_ptr<DocdbService> docdb;
  Harness() {
    ClientOptions o;
    // NewDocdbService requires this signing name, because the management API is served by the RDS
    // endpoint.
    o.signing_name = "rds";
    o.region = "us-east-1";
    o.endpoint = "https://rds.us-east-1.amazonaws.com";
    o.transport = fake.AsTransport();
    // Replaces the client's wait with one that returns at once, so a test never spends real time
    // in it.
    o.sleep = [](Duration) {};
    docdb = NewDocdbService(std::make_shared<ApiClient>(std::move(o)));
  }
};

// Compares each field separately, so that a misspelt element name in the reader shows up as one
// failing line. The fields are optionals, and an empty optional is unequal to any value, so a
// field that was not read fails its comparison.
TEST(DocdbServiceTest, DescribeDBClustersReadsEveryField) {
  Harness h;
  h.fake.Reply(200, kClusters);
  auto r = h.docdb->DescribeDBClusters({"arn:aws:rds:us-east-1:123456789012:cluster:docs"});
  ASSERT_FALSE(r.err) << r.err.message();
  // Pins the exact body: Action and Version first, then the parameter, with each colon of the ARN
  // percent-encoded as %3A.
  EXPECT_EQ(h.fake.requests.at(0).body,
            "Action=DescribeDBClusters&Version=2014-10-31&DBClusterIdentifier=arn%3Aaws%3Ards%3Aus-"
            "east-1%3A123456789012%3Acluster%3Adocs");
  // Fatal on purpose, since the lines below index into the vector. The same holds for the member
  // count further down.
  ASSERT_EQ(r.value.DBClusters.size(), 2u);
  const DBCluster& c = r.value.DBClusters[0];
  EXPECT_EQ(c.BackupRetentionPeriod, 7);
  // The fraction .123 of the reply has to survive as 123 milliseconds.
  EXPECT_EQ(c.ClusterCreateTime, sys_days{2023y / May / 4} + 9h + 10min + 11s + 123ms);
  EXPECT_EQ(c.DBClusterArn, "arn:aws:rds:us-east-1:123456789012:cluster:docs");
  EXPECT_EQ(c.DBClusterIdentifier, "docs");
  ASSERT_EQ(c.DBClusterMembers.size(), 2u);
  // Members are optionals inside the vector, hence the arrow. Their order must be that of the
  // reply.
  EXPECT_EQ(c.DBClusterMembers[0]->DBInstanceIdentifier, "docs-a");
  EXPECT_EQ(c.DBClusterMembers[0]->IsClusterWriter, false);
  EXPECT_EQ(c.DBClusterMembers[1]->DBInstanceIdentifier, "docs-b");
  EXPECT_EQ(c.DBClusterMembers[1]->IsClusterWriter, true);
  EXPECT_EQ(c.DBClusterParameterGroup, "default.docdb5.0");
  EXPECT_EQ(c.DBSubnetGroup, "default");
  EXPECT_EQ(c.DbClusterResourceId, "cluster-ABCDEF");
  EXPECT_EQ(c.DeletionProtection, true);
  EXPECT_EQ(c.Endpoint, "docs.cluster-x.us-east-1.docdb.amazonaws.com");
  EXPECT_EQ(c.Engine, "docdb");
  EXPECT_EQ(c.EngineVersion, "5.0.0");
  EXPECT_EQ(c.HostedZoneId, "ZNKXH85TT8WVW");
  // The reply says 10:30 at offset +02:00, which is 08:30 UTC. Ignoring the offset would give
  // 10:30 here.
  EXPECT_EQ(c.LatestRestorableTime, sys_days{2024y / January / 15} + 8h + 30min);
  EXPECT_EQ(c.MasterUsername, "admin");
  EXPECT_EQ(c.MultiAZ, false);
  EXPECT_EQ(c.Port, 27017);
  EXPECT_EQ(c.ReaderEndpoint, "docs.cluster-ro-x.us-east-1.docdb.amazonaws.com");
  EXPECT_EQ(c.Status, "available");
  EXPECT_EQ(c.StorageEncrypted, true);

  // Absent fields stay absent.
  const DBCluster& bare = r.value.DBClusters[1];
  EXPECT_EQ(bare.DBClusterIdentifier, "bare");
  EXPECT_FALSE(bare.ClusterCreateTime);
  EXPECT_FALSE(bare.Port);
  EXPECT_FALSE(bare.Status);
  EXPECT_FALSE(bare.MultiAZ);
  // The member list is a plain vector and not an optional, so a missing element can only show as
  // an empty list.
  EXPECT_TRUE(bare.DBClusterMembers.empty());
}

// Covers the numbered filter parameters and both states of the endpoint.
TEST(DocdbServiceTest, DescribeDBInstancesFiltersByClusterAndKeepsMissingEndpointAbsent) {
  Harness h;
  h.fake.Reply(200, kInstances);
  // From the outside in, the braces are the input struct, its vector of filters, one filter, and
  // that filter's values.
  auto r = h.docdb->DescribeDBInstances({{{"db-cluster-id", {"docs"}}}});
  ASSERT_FALSE(r.err) << r.err.message();
  // Both the filter and its value are numbered from 1; an index from 0 would change this body.
  EXPECT_EQ(h.fake.requests.at(0).body,
            "Action=DescribeDBInstances&Version=2014-10-31&Filters.Filter.1.Name=db-cluster-id&"
            "Filters.Filter.1.Values.Value.1=docs");
  ASSERT_EQ(r.value.DBInstances.size(), 2u);
  const DBInstance& a = r.value.DBInstances[0];
  EXPECT_EQ(a.DBInstanceArn, "arn:aws:rds:us-east-1:123456789012:db:docs-a");
  EXPECT_EQ(a.DBInstanceIdentifier, "docs-a");
  EXPECT_EQ(a.DBInstanceStatus, "available");
  // Must be fatal, because the next lines dereference the optional.
  ASSERT_TRUE(a.Endpoint);
  EXPECT_EQ(a.Endpoint->Address, "docs-a.x.docdb.amazonaws.com");
  EXPECT_EQ(a.Endpoint->Port, 27017);
  EXPECT_EQ(r.value.DBInstances[1].DBInstanceStatus, "creating");
  // An absent endpoint has to stay empty; a default-made Endpoint would hide that the instance has
  // none yet.
  EXPECT_FALSE(r.value.DBInstances[1].Endpoint);
}

TEST(DocdbServiceTest, ListTagsForResource) {
  Harness h;
  h.fake.Reply(200, kTags);
  auto r = h.docdb->ListTagsForResource({"arn:aws:rds:us-east-1:1:cluster:docs"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(h.fake.requests.at(0).body,
            "Action=ListTagsForResource&Version=2014-10-31&ResourceName=arn%3Aaws%3Ards%3Aus-east-"
            "1%3A1%3Acluster%3Adocs");
  ASSERT_EQ(r.value.TagList.size(), 3u);
  EXPECT_EQ(r.value.TagList[0].Key, "Name");
  EXPECT_EQ(r.value.TagList[0].Value, "prod-db");
  // An empty element reads as empty text, while the missing one on the next line reads as no
  // value. Callers can rely on the difference.
  EXPECT_EQ(r.value.TagList[1].Value, "");
  EXPECT_FALSE(r.value.TagList[2].Value);
}

// Three ways for a reply to fail before any record is read: text that is not XML, XML with a
// different root element, and an HTTP error whose body carries an AWS code and message. Each error
// has to start with the name of the action.
TEST(DocdbServiceTest, BadRepliesAreErrors) {
  struct Row {
    int status;
    std::string body;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {200, "not xml", "DescribeDBClusters: malformed XML reply"},
           {200, "<OtherResponse/>", "DescribeDBClusters: reply has no DescribeDBClustersResponse"},
           {404,
            "<ErrorResponse><Error><Code>DBClusterNotFoundFault</Code><Message>DBCluster x not "
            "found</Message></Error></ErrorResponse>",
            "DescribeDBClusters: api error DBClusterNotFoundFault: DBCluster x not found"},
       }) {
    Harness h;
    h.fake.Reply(row.status, row.body);
    auto r = h.docdb->DescribeDBClusters({"x"});
    // Only the start is compared, which leaves room for further detail after the expected text.
    EXPECT_THAT(r.err.message(), ::testing::StartsWith(row.error));
  }
}

// A number, boolean or time that is present but malformed makes the whole reply undecodable,
// with an error naming the field; nothing of it is returned. Decimal replies: "010" is ten.
TEST(DocdbServiceTest, MalformedFieldsMakeTheReplyUndecodable) {
  // Puts `port` unchanged into an otherwise valid reply with one instance, so an error can only
  // come from the port.
  auto instances = [](const std::string& port) {
    return "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
           "<DBInstanceIdentifier>a</DBInstanceIdentifier><Endpoint><Address>h</Address><Port>" +
           port +
           "</Port></Endpoint></DBInstance></DBInstances></DescribeDBInstancesResult>"
           "</DescribeDBInstancesResponse>";
  };
  struct Row {
    const char* name;
    std::string port;
    std::string error;  // empty: read, as `want`
    int64_t want;
  };
  // The first value is 2 to the power of 64, one more than an unsigned 64-bit integer can hold. It
  // must be reported as out of range and not wrap round to 0. "0" and "-1" are integers below the
  // range, while "0x10", "27017.5" and the empty text are no integers at all. The last two rows
  // are accepted: "010" is ten and not octal eight, and surrounding blanks are ignored.
  for (const Row& row : std::vector<Row>{
           {"beyond 64 bits", "18446744073709551616",
            "DescribeDBInstances: malformed Endpoint.Port \"18446744073709551616\": out of "
            "range [1, 65535]",
            0},
           {"not a number", "NaN",
            "DescribeDBInstances: malformed Endpoint.Port \"NaN\": not an integer", 0},
           {"negative", "-1",
            "DescribeDBInstances: malformed Endpoint.Port \"-1\": out of range [1, 65535]", 0},
           {"zero", "0",
            "DescribeDBInstances: malformed Endpoint.Port \"0\": out of range [1, 65535]", 0},
           {"hex prefix", "0x10",
            "DescribeDBInstances: malformed Endpoint.Port \"0x10\": not an integer", 0},
           {"fraction", "27017.5",
            "DescribeDBInstances: malformed Endpoint.Port \"27017.5\": not an integer", 0},
           {"empty", "", "DescribeDBInstances: malformed Endpoint.Port \"\": not an integer", 0},
           {"leading zero is decimal", "010", "", 10},
           {"blanks around", " 27017\n", "", 27017},
       }) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.fake.Reply(200, instances(row.port));
    auto r = h.docdb->DescribeDBInstances({{{"db-cluster-id", {"docs"}}}});
    if (row.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      ASSERT_EQ(r.value.DBInstances.size(), 1u);
      // Dereferenced without a check because the XML built above always has an Endpoint element.
      EXPECT_EQ(r.value.DBInstances[0].Endpoint->Port, row.want);
    } else {
      // Compared in full: the message has to name the action, the parent element with the field,
      // the raw text and the reason.
      EXPECT_EQ(r.err.message(), row.error);
      EXPECT_TRUE(r.value.DBInstances.empty());
    }
  }

  // Puts one or more raw elements into a single cluster that is otherwise valid.
  auto cluster = [](const std::string& field) {
    return "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters><DBCluster>"
           "<DBClusterIdentifier>docs</DBClusterIdentifier>" +
           field +
           "</DBCluster></DBClusters></DescribeDBClustersResult></DescribeDBClustersResponse>";
  };
  struct ClusterRow {
    std::string field;
    std::string error;
  };
  // 2147483648 is one above the largest signed 32-bit value, so the retention period is held to
  // that range although its field is 64 bits wide. "yes", "1", "TRUE" and empty text are all
  // refused as booleans. 2024-02-30 has the right form but is no real day, so the calendar is
  // checked as well as the syntax. The member row shows that nested elements report through the
  // same error.
  for (const ClusterRow& row : std::vector<ClusterRow>{
           {"<Port>99999</Port>", "malformed DBCluster.Port \"99999\": out of range [1, 65535]"},
           {"<BackupRetentionPeriod>2147483648</BackupRetentionPeriod>",
            "malformed DBCluster.BackupRetentionPeriod \"2147483648\": out of range "
            "[-2147483648, 2147483647]"},
           {"<MultiAZ>yes</MultiAZ>", "malformed DBCluster.MultiAZ \"yes\": not a boolean"},
           {"<StorageEncrypted></StorageEncrypted>",
            "malformed DBCluster.StorageEncrypted \"\": not a boolean"},
           {"<DeletionProtection>1</DeletionProtection>",
            "malformed DBCluster.DeletionProtection \"1\": not a boolean"},
           {"<ClusterCreateTime>yesterday</ClusterCreateTime>",
            "malformed DBCluster.ClusterCreateTime \"yesterday\": not an ISO 8601 time"},
           {"<LatestRestorableTime>2024-02-30T00:00:00Z</LatestRestorableTime>",
            "malformed DBCluster.LatestRestorableTime \"2024-02-30T00:00:00Z\": not an ISO 8601 "
            "time"},
           {"<DBClusterMembers><DBClusterMember><IsClusterWriter>TRUE</IsClusterWriter>"
            "</DBClusterMember></DBClusterMembers>",
            "malformed DBClusterMember.IsClusterWriter \"TRUE\": not a boolean"},
           // One error, of the first malformed field read.
           {"<Port>x</Port><MultiAZ>y</MultiAZ>",
            "malformed DBCluster.MultiAZ \"y\": not a boolean"},
       }) {
    SCOPED_TRACE(row.field);
    Harness h;
    h.fake.Reply(200, cluster(row.field));
    auto r = h.docdb->DescribeDBClusters({"docs"});
    // "First" means the order in which DescribeDBClusters reads the fields, not their order in the
    // XML. In the last row Port comes first in the text, yet MultiAZ is reported, because the code
    // reads MultiAZ before Port. Reordering those reads changes this expectation.
    EXPECT_EQ(r.err.message(), "DescribeDBClusters: " + row.error);
    EXPECT_TRUE(r.value.DBClusters.empty());
  }
}

// A Describe reply holds at most one page of records (100): more is no reply AWS sends, and is
// refused whole with the count before any record is built; a full page is read.
TEST(DocdbServiceTest, MoreRecordsThanOnePageAreRefused) {
  // Builds `n` valid instances named i0, i1 and so on, so that only their number can make the
  // reply fail.
  auto instances = [](std::size_t n) {
    std::string body = "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances>";
    for (std::size_t i = 0; i < n; ++i) {
      body += "<DBInstance><DBInstanceIdentifier>i" + std::to_string(i) +
              "</DBInstanceIdentifier><Endpoint><Address>h</Address><Port>27017</Port>"
              "</Endpoint></DBInstance>";
    }
    return body + "</DBInstances></DescribeDBInstancesResult></DescribeDBInstancesResponse>";
  };
  // The same for clusters. An identifier is enough, since absent fields are accepted.
  auto clusters = [](std::size_t n) {
    std::string body = "<DescribeDBClustersResponse><DescribeDBClustersResult><DBClusters>";
    for (std::size_t i = 0; i < n; ++i) {
      body += "<DBCluster><DBClusterIdentifier>c" + std::to_string(i) +
              "</DBClusterIdentifier></DBCluster>";
    }
    return body + "</DBClusters></DescribeDBClustersResult></DescribeDBClustersResponse>";
  };
  struct Row {
    std::size_t n;
    std::string error;  // empty: read whole
  };
  // 100 is the last count accepted and 101 the first refused, which fixes the limit from both
  // sides. The 10000 row shows that the message gives the true count and that the count does not
  // stop just past the limit.
  for (const Row& row : std::vector<Row>{
           {100, ""},
           {101, "malformed DBInstances: 101 DBInstance records, more than the 100 of one page"},
           {10000,
            "malformed DBInstances: 10000 DBInstance records, more than the 100 of one page"},
       }) {
    SCOPED_TRACE(row.n);
    Harness h;
    h.fake.Reply(200, instances(row.n));
    auto r = h.docdb->DescribeDBInstances({{{"db-cluster-id", {"docs"}}}});
    if (row.error.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.DBInstances.size(), row.n);
    } else {
      EXPECT_EQ(r.err.message(), "DescribeDBInstances: " + row.error);
      // No partial page may leak out: the first 100 records are not returned either.
      EXPECT_TRUE(r.value.DBInstances.empty());
    }
  }

  // The clusters operation makes its own call to the count check, so the limit is tested again
  // here on both sides.
  Harness full;
  full.fake.Reply(200, clusters(100));
  auto page = full.docdb->DescribeDBClusters({"docs"});
  ASSERT_FALSE(page.err) << page.err.message();
  EXPECT_EQ(page.value.DBClusters.size(), 100u);

  Harness over;
  over.fake.Reply(200, clusters(101));
  auto refused = over.docdb->DescribeDBClusters({"docs"});
  EXPECT_EQ(refused.err.message(),
            "DescribeDBClusters: malformed DBClusters: 101 DBCluster records, more than the 100 of "
            "one page");
  EXPECT_TRUE(refused.value.DBClusters.empty());
}

// Covers accepted and refused texts in one table; a row with an empty `error` is an accepted one.
TEST(ArnTest, Parse) {
  struct Row {
    std::string text;
    std::string error;
    Arn want;
  };
  // The second row has further colons after "cluster", and they have to stay in the resource.
  // "arn:::::" has exactly the five colons needed, so it parses into empty fields.
  // "arn:aws:rds:us-east-1:1" has only four and fails, as does "arn:", which passes the prefix
  // test but has a single colon.
  for (const Row& row : std::vector<Row>{
           {"arn:aws:rds:us-east-1:123456789012:cluster:docs",
            "",
            {"aws", "rds", "us-east-1", "123456789012", "cluster:docs"}},
           {"arn:aws-cn:rds:cn-north-1:1:cluster:a:b:c",
            "",
            {"aws-cn", "rds", "cn-north-1", "1", "cluster:a:b:c"}},
           {"arn:::::", "", {"", "", "", "", ""}},
           {"ARN:aws:rds:us-east-1:1:cluster:x", "arn: invalid prefix", {}},
           {"", "arn: invalid prefix", {}},
           {"arn:aws:rds:us-east-1:1", "arn: not enough sections", {}},
           {"arn:", "arn: not enough sections", {}},
       }) {
    SCOPED_TRACE(row.text);
    auto r = ParseArn(row.text);
    // Serves both kinds of row, because a result without an error has an empty message.
    EXPECT_EQ(r.err.message(), row.error);
    if (row.error.empty()) {
      EXPECT_EQ(r.value.Partition, row.want.Partition);
      EXPECT_EQ(r.value.Service, row.want.Service);
      EXPECT_EQ(r.value.Region, row.want.Region);
      EXPECT_EQ(r.value.AccountID, row.want.AccountID);
      EXPECT_EQ(r.value.Resource, row.want.Resource);
      // Joining the parts again must give back the input, extra colons included.
      EXPECT_EQ(r.value.String(), row.text);
    }
  }
}

// Each row gives an environment and a region, and expects either an error from Resolve or the URL
// that a later request goes to.
TEST(DocdbResolverTest, ResolveChecksRegionEndpointAndProfile) {
  // One fake serves every row, unlike the Harness tests, so its recorded requests have to be
  // cleared before each use.
  testing::FakeTransport fake;
  struct Row {
    std::map<std::string, std::string> env;
    std::string region;
    std::string error;
    std::string url;  // of the request sent afterwards
  };
  const std::string tmp = ::testing::TempDir();
  // The first two rows take the region from the argument and from AWS_REGION; cn-north-1 also
  // needs the .com.cn host suffix. In the next two the general endpoint variable applies when no
  // DOCDB one is set, and the RDS variable is ignored both times. The expected URL ends in one
  // slash whether or not the variable did. The remaining rows fail inside Resolve: no region, a
  // region with path characters, an endpoint without a scheme, and an unknown profile.
  for (const Row& row : std::vector<Row>{
           {{}, "eu-west-1", "", "https://rds.eu-west-1.amazonaws.com/"},
           {{{"AWS_REGION", "cn-north-1"}}, "", "", "https://rds.cn-north-1.amazonaws.com.cn/"},
           // DocumentDB's id is "docdb": the RDS variable is another service's.
           {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1/"},
             {"AWS_ENDPOINT_URL_RDS", "http://127.0.0.1:2"}},
            "us-east-1",
            "",
            "http://127.0.0.1:1/"},
           {{{"AWS_ENDPOINT_URL_DOCDB", "http://127.0.0.1:3"},
             {"AWS_ENDPOINT_URL_RDS", "http://127.0.0.1:2"}},
            "us-east-1",
            "",
            "http://127.0.0.1:3/"},
           {{}, "", "no AWS region configured (set AWS_REGION or a profile region)", ""},
           {{}, "us-east-1/../x", "invalid AWS region \"us-east-1/../x\"", ""},
           {{{"AWS_ENDPOINT_URL", "localhost:4566"}},
            "us-east-1",
            "AWS_ENDPOINT_URL: invalid endpoint URL \"localhost:4566\"",
            ""},
           {{{"AWS_PROFILE", "nope"}, {"HOME", tmp + "/no-such-home"}},
            "us-east-1",
            "failed to get shared config profile \"nope\"",
            ""},
       }) {
    SCOPED_TRACE(row.region + " " + row.error);
    auto env = row.env;
    // emplace does not replace an existing key, so a row's own settings win over these defaults.
    // The HOME directory is meant not to exist, which keeps the AWS files of whoever runs the test
    // out of the result.
    env.emplace("HOME", tmp + "/no-such-home");
    env.emplace("AWS_ACCESS_KEY_ID", "AKID");
    env.emplace("AWS_SECRET_ACCESS_KEY", "secret");
    // Variables come from the map and requests go to the fake. The values are matched by position,
    // so a change in the order of AwsEnvironment's members has to be repeated here.
    AwsEnvironment e{
        testing::MapEnv(env), fake.AsTransport(), nullptr, nullptr, nullptr, nullptr, ""};
    auto r = NewAwsDocdbResolver(e)->Resolve(row.region);
    if (!row.error.empty()) {
      EXPECT_THAT(r.err.message(), ::testing::StartsWith(row.error));
      // A failed Resolve yields no service, so the request below must be skipped.
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    fake.requests.clear();
    // Any well-formed ListTagsForResource reply would do; the tags in it are not looked at.
    fake.Reply(200, kTags);
    // The service does not expose its endpoint, so one request is sent just to record the URL.
    ASSERT_FALSE(r.value->ListTagsForResource({"a"}).err);
    // Exactly one request shows that resolving and signing with the keys from the environment sent
    // nothing else through this transport after the clear. It also guards the index on the next
    // line.
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].url, row.url);
  }
}

}  // namespace
}  // namespace om::aws
