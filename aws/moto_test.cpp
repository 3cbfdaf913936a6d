// The AWS client against moto's server on loopback, with request authentication switched on:
// every request after the seeding script's first three is checked for a valid signature from a
// known key, as AWS does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "aws/docdb_client.h"
#include "aws/ssm.h"
#include "aws/testing/fakes.h"
#include "aws/testing/peers.h"
#include "config/parameter_store.h"
#include "xnet/testing/env_guard.h"

namespace om::aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The running server and its seed output parsed as JSON, from which the tests take their keys,
// session credentials and cluster ARN.
struct Moto {
  testing::MotoPeer server;
  nlohmann::json seed;
};
// Null until MotoEnvironment::SetUp runs, so static initialisers must not read it.
Moto* moto = nullptr;

// One seeded moto server for the whole binary.
class MotoEnvironment : public ::testing::Environment {
 public:
  // The object is allocated before the start is checked. A failed start therefore leaves a
  // non-null pointer with a null seed, which is why MotoTest::SetUp tests both.
  void SetUp() override {
    moto = new Moto();
    auto server = testing::StartMoto();
    ASSERT_FALSE(server.err) << server.err.message();
    moto->server = server.value;
    moto->seed = nlohmann::json::parse(moto->server.seed);
  }
  void TearDown() override {
    delete moto;
    moto = nullptr;
  }
};
// Registration has to happen before the tests run, so it is done by initialising this otherwise
// unused variable. GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const kMoto =
    ::testing::AddGlobalTestEnvironment(new MotoEnvironment());

// xnet's transport, counting the requests it carries.
struct CountingTransport {
  // Shared, so that copies of this struct and the functions it hands out all add to one counter.
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  Transport AsTransport() const {
    // Capturing the pointer by value keeps the counter alive for as long as the transport is. The
    // count goes up before the request is sent, so failed attempts and retries are included.
    return [count = count](const xnet::Request& req, Duration timeout) {
      ++*count;
      return XnetTransport()(req, timeout);
    };
  }
};

// GoogleTest builds a new fixture for each test, so counting_ starts at zero every time, while the
// moto server and its seeded data are shared between tests.
class MotoTest : public ::testing::Test {
 protected:
  // Stops the test here if the global setup failed, before the ARN is read from a missing seed.
  void SetUp() override {
    ASSERT_NE(moto, nullptr);
    ASSERT_FALSE(moto->seed.is_null());
    arn_ = moto->seed["cluster_arn"].get<std::string>();
  }
  // An environment with the given key and moto as every endpoint; nothing else to find.
  AwsEnvironment Environment(const std::string& id, const std::string& secret,
                             const std::string& token = "") const {
    // AWS_ENDPOINT_URL names no service, so it covers RDS and SSM alike and no public host name is
    // built. The absent home directory and the disabled metadata service keep credentials of the
    // machine running the test out of the result.
    std::map<std::string, std::string> env = {{"AWS_ENDPOINT_URL", moto->server.endpoint},
                                              {"AWS_ACCESS_KEY_ID", id},
                                              {"AWS_SECRET_ACCESS_KEY", secret},
                                              {"AWS_REGION", "us-east-1"},
                                              {"AWS_EC2_METADATA_DISABLED", "true"},
                                              {"HOME", ::testing::TempDir() + "/no-such-home"}};
    if (!token.empty()) env["AWS_SESSION_TOKEN"] = token;
    // The fields are filled by position, so this list has to follow their declaration order. The
    // Duration callback returns at once.
    return AwsEnvironment{testing::MapEnv(env),
                          counting_.AsTransport(),
                          nullptr,
                          [](Duration) {},
                          nullptr,
                          nullptr,
                          ""};
  }
  AwsEnvironment UserEnvironment() const {
    return Environment(moto->seed["access_key_id"], moto->seed["secret_access_key"]);
  }
  // Resolves the service for the region inside the seeded ARN. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value; callers therefore assert that the
  // returned pointer is set before using it.
  std::shared_ptr<DocdbService> Docdb(const AwsEnvironment& e) {
    auto arn = ParseArn(arn_);
    EXPECT_FALSE(arn.err);
    auto svc = NewAwsDocdbResolver(e)->Resolve(arn.value.Region);
    EXPECT_FALSE(svc.err) << svc.err.message();
    return svc.value;
  }

  std::string arn_;
  CountingTransport counting_;
};

TEST_F(MotoTest, DescribesTheClusterItsInstancesAndTags) {
  auto docdb = Docdb(UserEnvironment());
  ASSERT_TRUE(docdb);

  auto clusters = docdb->DescribeDBClusters({arn_});
  ASSERT_FALSE(clusters.err) << clusters.err.message();
  ASSERT_EQ(clusters.value.DBClusters.size(), 1u);
  const DBCluster& c = clusters.value.DBClusters[0];
  EXPECT_EQ(c.DBClusterArn, arn_);
  EXPECT_EQ(c.DBClusterIdentifier, "om-cluster");
  EXPECT_EQ(c.Engine, "aurora-postgresql");
  EXPECT_EQ(c.Status, "available");
  EXPECT_EQ(c.MasterUsername, "admin");
  // An absent port becomes 0 and fails the check, so this covers presence and value together.
  EXPECT_GT(c.Port.value_or(0), 0);
  EXPECT_TRUE(c.ClusterCreateTime);
  EXPECT_TRUE(c.Endpoint);
  EXPECT_TRUE(c.ReaderEndpoint);
  ASSERT_EQ(c.DBClusterMembers.size(), 2u);
  // Each true flag adds 1, so of the two members exactly one must be the writer.
  int writers = 0;
  for (const auto& m : c.DBClusterMembers) {
    EXPECT_THAT(m->DBInstanceIdentifier.value_or(""), StartsWith("om-cluster-"));
    writers += m->IsClusterWriter.value_or(false);
  }
  EXPECT_EQ(writers, 1);

  auto instances = docdb->DescribeDBInstances({{{"db-cluster-id", {*c.DBClusterIdentifier}}}});
  ASSERT_FALSE(instances.err) << instances.err.message();
  std::vector<std::string> ids;
  for (const auto& i : instances.value.DBInstances) {
    ids.push_back(i.DBInstanceIdentifier.value_or(""));
    EXPECT_THAT(i.DBInstanceArn.value_or(""), HasSubstr(":db:om-cluster-"));
    // Fatal, because the next lines dereference the endpoint.
    ASSERT_TRUE(i.Endpoint);
    EXPECT_FALSE(i.Endpoint->Address.value_or("").empty());
    EXPECT_GT(i.Endpoint->Port.value_or(0), 0);
  }
  // Instances are compared in any order, whereas the tags below are checked by index and so depend
  // on the order returned.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("om-cluster-1", "om-cluster-2"));

  auto tags = docdb->ListTagsForResource({arn_});
  ASSERT_FALSE(tags.err) << tags.err.message();
  ASSERT_EQ(tags.value.TagList.size(), 2u);
  EXPECT_EQ(tags.value.TagList[0].Key, "Name");
  EXPECT_EQ(tags.value.TagList[0].Value, "prod-db");
  EXPECT_EQ(tags.value.TagList[1].Value, "data platform");

  // Only the start of the message is matched: the operation and error code are fixed here, the
  // server's wording after them is not.
  auto missing = docdb->DescribeDBClusters({"arn:aws:rds:us-east-1:123456789012:cluster:nope"});
  EXPECT_THAT(missing.err.message(),
              StartsWith("DescribeDBClusters: api error DBClusterNotFoundFault: "));
}

// Temporary keys work only together with their session token; the wrong_session_token row of the
// next test covers the opposite case.
TEST_F(MotoTest, SessionCredentialsAreAccepted) {
  const auto& s = moto->seed["session"];
  auto docdb = Docdb(Environment(s["access_key_id"], s["secret_access_key"], s["session_token"]));
  ASSERT_TRUE(docdb);
  auto clusters = docdb->DescribeDBClusters({arn_});
  ASSERT_FALSE(clusters.err) << clusters.err.message();
  EXPECT_EQ(clusters.value.DBClusters.size(), 1u);
}

// Each row builds its own client from one faulty credential set and expects a specific error code
// after a single request.
TEST_F(MotoTest, WrongKeysAreRefusedWithoutRetries) {
  const std::string id = moto->seed["access_key_id"];
  const std::string secret = moto->seed["secret_access_key"];
  const auto& s = moto->seed["session"];
  struct Row {
    std::string name;
    AwsEnvironment env;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"unknown_key", Environment("AKIAUNKNOWNKEY000000", "whatever"),
       "DescribeDBClusters: api error InvalidClientTokenId: "},
      {"wrong_secret", Environment(id, "WRONG" + secret),
       "DescribeDBClusters: api error SignatureDoesNotMatch: "},
      {"wrong_session_token", Environment(s["access_key_id"], s["secret_access_key"], "WRONGTOKEN"),
       "DescribeDBClusters: api error InvalidClientTokenId: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counter runs on across rows, so only the difference counts. It is read before Docdb, so
    // a request sent while resolving would show up too.
    int before = *counting_.count;
    auto docdb = Docdb(row.env);
    ASSERT_TRUE(docdb);
    auto r = docdb->DescribeDBClusters({arn_});
    EXPECT_THAT(r.err.message(), StartsWith(row.error));
    // In the wrong_secret row the key used is "WRONG" plus the real secret, so a message echoing
    // it would be caught as well.
    EXPECT_THAT(r.err.message(), Not(HasSubstr(secret)));
    EXPECT_EQ(*counting_.count - before, 1);
  }
}

TEST_F(MotoTest, ParameterStoreReadAcrossPages) {
  auto factory = NewSsmParameterStoreFactory(UserEnvironment());
  auto client = factory();
  ASSERT_FALSE(client.err) << client.err.message();
  auto values = config::ReadParameterStore(client.value.get(), "/om/test");
  ASSERT_FALSE(values.err) << values.err.message();
  // The count fits opt-00 to opt-24 plus api-token: 25 + 1. Keys are relative to the path that was
  // read.
  EXPECT_EQ(values.value.size(), 26u);
  EXPECT_EQ(values.value["opt-00"], "value 0");
  EXPECT_EQ(values.value["opt-24"], "value 24");
  EXPECT_EQ(values.value["api-token"], "s3cret token");  // decrypted
  // A parameter in a sub-path must be left out altogether, neither listed by its relative path nor
  // by its last segment.
  EXPECT_FALSE(values.value.count("nested/deeper"));
  EXPECT_FALSE(values.value.count("deeper"));
  // At 10 per page, 26 parameters take pages of 10, 10 and 6, hence at least three requests.
  EXPECT_GE(*counting_.count, 3);  // moto pages at 10 parameters

  // A path without parameters is a success with an empty map, not an error.
  auto none = config::ReadParameterStore(client.value.get(), "/nothing/here");
  ASSERT_FALSE(none.err) << none.err.message();
  EXPECT_TRUE(none.value.empty());
}

// The product's own wiring: the process environment and xnet's transport.
TEST_F(MotoTest, DefaultResolverAndFactoryUseTheProcessEnvironment) {
  const std::map<std::string, std::string> vars = {
      {"AWS_ENDPOINT_URL", moto->server.endpoint},
      {"AWS_ACCESS_KEY_ID", moto->seed["access_key_id"]},
      {"AWS_SECRET_ACCESS_KEY", moto->seed["secret_access_key"]},
      {"AWS_REGION", "us-east-1"},
      {"AWS_EC2_METADATA_DISABLED", "true"}};
  xnet::testing::EnvGuard env;  // the old values come back when the test ends
  // Set before the resolver and the factory are created, as both are called without an environment
  // of their own.
  for (const auto& [k, v] : vars) env.Set(k.c_str(), v);
  auto svc = NewAwsDocdbResolver()->Resolve("us-east-1");
  ASSERT_FALSE(svc.err) << svc.err.message();
  auto clusters = svc.value->DescribeDBClusters({arn_});
  // For SSM only the creation of the client is checked; no parameter is read.
  auto ssm = NewSsmParameterStoreFactory()();
  ASSERT_FALSE(clusters.err) << clusters.err.message();
  EXPECT_EQ(clusters.value.DBClusters.size(), 1u);
  ASSERT_FALSE(ssm.err) << ssm.err.message();
}

}  // namespace
}  // namespace om::aws
