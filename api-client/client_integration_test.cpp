// The client against the stand-in service, through the real transport on loopback.
#include <gtest/gtest.h>

#include "api-client/client.h"
#include "test/standin/standin_process.h"

namespace om::api {
namespace {

using nlohmann::json;

class RecordingLogger : public Logger {
 public:
  void Warnf(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::Options opts;
    opts.token = "it-token";
    opts.seed = standin::ExampleSeed();
    auto started = standin::Process::Start(opts);
    ASSERT_FALSE(started.err) << started.err.message();
    service = std::move(started.value);
    SetBaseURL(service->BaseURL());
    client = Client::NewClient("it-token");
    client->SetLogger(log);
  }
  void TearDown() override { SetBaseURL(kDefaultBaseURL); }

  json Control(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto r = service->Control(method, path, body);
    EXPECT_FALSE(r.err) << r.err.message();
    return r.value;
  }
  json Received() { return Control("GET", "/received"); }

  std::unique_ptr<standin::Process> service;
  std::shared_ptr<Client> client;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
};

TEST_F(StandinTest, RegistersAndManagesClusterHosts) {
  auto cluster = client->Hosts.List({{{"host", uint64_t{200}}, {"nest", ""}, {"noCache", "true"}}});
  ASSERT_FALSE(cluster.err) << cluster.err.message();
  ASSERT_EQ(cluster.value.size(), 1u);
  EXPECT_EQ(cluster.value[0].Parent, 100u);

  auto creds = client->Hosts.GetCredentials(200, "docdb");
  ASSERT_FALSE(creds.err) << creds.err.message();
  ASSERT_TRUE(creds.value.has_value());
  EXPECT_EQ(creds.value->at("arn"), "arn:aws:rds:us-east-1:123456789012:cluster:docdb-prod");

  HostAgentsRequest req;
  req.Parent = 100;
  HostAgents item;
  item.host.UUID = "docdb-prod-1";
  item.host.Type = "docdb";
  item.host.Name = "docdb-prod-1";
  item.host.Parent = 100;
  item.host.Cluster = 200;
  item.host.Credentials = StringMap{{"host", "10.0.0.1"}, {"port", "27017"}, {"user", "monitor"}};
  Agent query;
  query.AgentName = "om-docdb-query";
  query.Config = StringMap{{"binding", "10.0.0.1:27017"}};
  item.Agents = std::vector<Agent>{query};
  req.Data = std::vector<HostAgents>{item};
  auto reg = client->Hosts.RegisterMultiple(req);
  ASSERT_FALSE(reg.err) << reg.err.message();
  ASSERT_TRUE(reg.value.Data && reg.value.Results);
  ASSERT_EQ(reg.value.Results->size(), 1u);
  EXPECT_EQ((*reg.value.Results)[0].StatusCode, 200);
  const Host registered = (*reg.value.Data)[0].host;
  EXPECT_EQ(registered.UUID, "docdb-prod-1");
  EXPECT_NE(registered.ID, 0u);

  // A known UUID comes back with the same host.
  auto again = client->Hosts.RegisterMultiple(req);
  ASSERT_FALSE(again.err);
  EXPECT_EQ((*again.value.Data)[0].host.ID, registered.ID);

  auto under =
      client->Hosts.List({{{"host", "(^200 and not 200)"}, {"nest", ""}, {"noCache", "true"}}});
  ASSERT_FALSE(under.err);
  ASSERT_EQ(under.value.size(), 1u);
  EXPECT_EQ(under.value[0].ID, registered.ID);

  StringMap shared = {{"host", "10.0.0.1"}, {"port", "27017"}, {"user", "monitor"}, {"pass", "p2"}};
  ASSERT_FALSE(client->Hosts.SetCredentials(registered.ID, "docdb", shared).err);
  EXPECT_EQ(client->Hosts.GetCredentials(registered.ID, "docdb").value, shared);

  ASSERT_FALSE(client->Hosts.Delete(registered.ID).err);
  const json state = Control("GET", "/state");
  bool deleted = false;
  for (const auto& h : state["hosts"]) {
    if (h["id"] == registered.ID) deleted = h["deleted"].get<uint64_t>() != 0;
  }
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(log->lines.empty()) << log->lines[0];

  // What went over the wire: compressed JSON bodies with the client's headers.
  const json received = Received();
  ASSERT_GE(received.size(), 8u);
  const json& first = received[0];
  EXPECT_EQ(first["method"], "GET");
  EXPECT_EQ(first["raw_query"], "host=200&nest=&noCache=true");
  EXPECT_EQ(first["json"], json::object());
  EXPECT_EQ(first["headers"]["Authorization"], "<redacted>");
  EXPECT_EQ(first["headers"]["User-Agent"], "om-api-client-cpp/v0.2.4");
  EXPECT_EQ(first["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(received[2]["json"]["data"][0]["agents"][0]["config"]["binding"], "10.0.0.1:27017");

  const Stats stats = client->GetStats();
  EXPECT_EQ(stats.requests, received.size());
  uint64_t wire = 0;
  for (const auto& r : received) wire += r["body_length"].get<uint64_t>();
  EXPECT_EQ(stats.bytes, wire);
}

TEST_F(StandinTest, ReportsAndAgentResources) {
  ASSERT_FALSE(client->Hosts.ReportVariables(200, {{"docdb.Port", "27017"}}).err);
  ASSERT_FALSE(
      client->Hosts.ModifyTags(200, {std::vector<Tag>{{"team", "data"}}, std::nullopt}).err);
  Event ev;
  ev.Host = 200;
  ev.Type = "Agent Startup";
  ev.Digest = 42;
  ASSERT_FALSE(client->Events.Create(ev).err);
  AgentStatus status;
  status.Pid = 4242;
  status.Tasks = std::vector<AgentTaskStatus>{{"SendLoop", "ok", "", 1}};
  ASSERT_FALSE(client->Agents.CheckIn(100, "om-docdb-control", status).err);
  auto config = client->Agents.GetConfig(100, "om-docdb-control");
  ASSERT_FALSE(config.err) << config.err.message();
  EXPECT_EQ(config.value, (StringMap{{"poll-interval", "60"}}));
  ConfigData report;
  report.Elems["secret-token"] = ConfigElem{"abc", "cmdline", true};
  ASSERT_FALSE(client->Agents.ReportConfig(100, "om-docdb-control", report).err);
  ASSERT_FALSE(client->Agents.SendProfile(100, "om-docdb-control", "cpu", "\x1f\x8b profile").err);
  EXPECT_TRUE(log->lines.empty());

  const json state = Control("GET", "/state");
  EXPECT_EQ(state["variables"]["200"]["docdb.Port"], "27017");
  EXPECT_EQ(state["tags"]["200"]["team"], "data");
  EXPECT_EQ(state["events"][0]["digest"], "42");
  EXPECT_EQ(state["events"][0]["group"], "system");
  EXPECT_EQ(state["checkins"][0]["status"]["pid"], 4242);
  EXPECT_EQ(state["config_reports"][0]["version"], "1");
  EXPECT_EQ(state["config_reports"][0]["config"]["Elems"]["secret-token"]["value"], "secret");
  EXPECT_EQ(state["profiles"][0]["size"], 10);
  EXPECT_EQ(state["profiles"][0]["gzip"], true);
}

TEST_F(StandinTest, FailuresComeBackWithTheReply) {
  // A wrong token: 401 with the reply.
  auto stranger = Client::NewClient("wrong");
  auto r = stranger->Hosts.GetCredentials(200, "docdb");
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->http.status_code, 401);
  EXPECT_NE(r.err.message().find("HTTP Status Code: 401 Unauthorized [sending "),
            std::string::npos);

  // A redirect is not followed.
  const std::string elsewhere = service->BaseURL() + "/v2/elsewhere";
  Control("POST", "/fault",
          {{"path_regex", "^/events"}, {"status", 302}, {"headers", {{"Location", elsewhere}}}});
  Event ev;
  auto red = client->Events.Create(ev);
  EXPECT_EQ(red.err.message(),
            "Post \"" + elsewhere + "\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(red.value.has_value());
  EXPECT_EQ(red.value->http.status_code, 302);

  // A server error on registration still returns a record.
  Control("POST", "/fault", {{"path_regex", "multi=true"}, {"status", 503}, {"count", 1}});
  auto reg = client->Hosts.RegisterMultiple(HostAgentsRequest{});
  EXPECT_NE(reg.err.message().find("HTTP Status Code: 503 Service Unavailable"), std::string::npos);
  EXPECT_FALSE(reg.value.Data.has_value());

  // A dropped connection is a transport error, counted like any request.
  Control("POST", "/fault", {{"path_regex", "variables"}, {"close", true}, {"count", 1}});
  const uint64_t before = client->GetStats().requests;
  auto vars = client->Hosts.ReportVariables(200, {{"a", "b"}});
  EXPECT_TRUE(vars.err);
  EXPECT_FALSE(vars.value.has_value());
  EXPECT_EQ(client->GetStats().requests, before + 1);

  for (const auto& req : Received()) EXPECT_NE(req["resource"], "/elsewhere");
}

TEST_F(StandinTest, ReadOnlyModeSendsNoWrites) {
  client->SetReadOnly(true);
  ASSERT_FALSE(client->Hosts.ReportVariables(200, {{"a", "b"}}).err);
  ASSERT_FALSE(client->Hosts.Delete(200).err);
  auto creds = client->Hosts.GetCredentials(200, "docdb");
  ASSERT_FALSE(creds.err);
  const json received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["method"], "GET");
}

}  // namespace
}  // namespace om::api
