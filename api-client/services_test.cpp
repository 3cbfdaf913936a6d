/*
 * Runs the resource operations against a fake transport that stands in for the network. The
 * fixture points the base URL at a test address, builds a client and gives it the fake. Tests of
 * requests make a call and compare the recorded method, URL and body text; tests of replies first
 * set the fake's answer with Reply, then look at the value and the error that come back. A reply
 * has to be set before the call it is meant for, and the recorded call is read straight after.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api-client/client.h"
#include "api-client/fake_transport.h"
#include "core/jsonread/depth.h"

namespace om::api {
namespace {

// gtest builds a new fixture for each test, so the fake and the client start fresh. The base URL
// does not belong to the client, which is why TearDown has to put it back.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseURL("http://svc.test/api");
    client = Client::NewClient("tok");
    client->SetTransport(fake.Func());
  }
  void TearDown() override { SetBaseURL(kDefaultBaseURL); }

  // The last request's method, URL after the version segment and body text ("-" for none).
  std::string Last() const {
    // back() needs at least one recorded call, so Last() may only follow an operation that reached
    // the transport.
    const auto call = fake.Calls().back();
    const std::string prefix = "http://svc.test/api/v2";
    std::string url = call.request.url;
    // The prefix is cut only from the very start. A URL with another base comes back whole and so
    // fails the comparison visibly.
    if (url.rfind(prefix, 0) == 0) url = url.substr(prefix.size());
    // The dash keeps a request without a body, as Delete makes, apart from a GET that sends {}.
    const std::string body = call.request.body.empty() ? "-" : call.BodyText();
    return call.request.method + " " + url + " " + body;
  }

  // Declared before the client, so it is destroyed after the fixture has let go of the client that
  // uses its transport function.
  FakeTransport fake;
  std::shared_ptr<Client> client;
};

// Compares whole request texts, so the order of the JSON members and the fields left at their
// defaults are part of what is checked. Renaming, reordering or dropping a member in a record
// breaks a row here.
TEST_F(ServicesTest, EveryOperationsRequest) {
  AgentStatus status;
  status.Pid = 7;
  Event ev;
  ev.Group = "mine";
  TagsPayload tags{std::vector<Tag>{{"k", "v"}}, std::vector<std::string>{"old"}};
  HostAgentsRequest reg;
  reg.Parent = 5;
  ConfigData config;
  // The false in the third place is not written: the expected body has only value and source.
  config.Elems["level"] = ConfigElem{"4", "cmdline", false};

  struct Case {
    std::function<Error()> call;
    std::string want;
  };
  // The calls capture the records above by reference and run later, in the loop, so those records
  // must stay in scope until it ends.
  const Case cases[] = {
      {[&] { return client->Agents.CheckIn(12, "om-docdb-control", status).err; },
       R"(POST /hosts/12/agents/om-docdb-control/checkin {"pid":7,"version":"","started":0,)"
       R"("sha":"","ts":0,"tasks":null})"},
      {[&] { return client->Agents.GetConfig(12, "om-docdb-control").err; },
       "GET /hosts/12/agents/om-docdb-control/config {}"},
      {[&] { return client->Agents.ReportConfig(12, "a", config).err; },
       R"(PUT /hosts/12/agents/a/config/current?version=1 )"
       R"({"Elems":{"level":{"value":"4","source":"cmdline"}}})"},
      {[&] { return client->Agents.SendProfile(12, "a", "cpu", std::string("\0\1\2abc", 6)).err; },
       R"(POST /hosts/12/agents/a/profiles/cpu "AAECYWJj")"},
      {[&] { return client->Events.Create(ev).err; },
       R"(POST /events {"start":0,"uuid":"","host":0,"type":"","group":"mine","metric":"",)"
       R"("duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})"},
      {[&] { return client->Hosts.List({}).err; }, "GET /hosts {}"},
      {[&] { return client->Hosts.Delete(1001).err; }, "DELETE /hosts/1001 -"},
      {[&] { return client->Hosts.RegisterMultiple(reg).err; },
       R"(PUT /hosts?multi=true {"parent":5,"data":null})"},
      {[&] { return client->Hosts.GetCredentials(200, "docdb").err; },
       "GET /hosts/200/credentials?type=docdb {}"},
      {[&] {
         // Given as user, pass but expected as pass, user: the body follows the key order of the
         // map.
         return client->Hosts.SetCredentials(1001, "docdb", {{"user", "u"}, {"pass", "p"}}).err;
       },
       R"(PUT /hosts/1001/credentials?type=docdb {"pass":"p","user":"u"})"},
      {[&] {
         return client->Hosts.ReportVariables(200, {{"docdb.Port", "27017"}}).err;
       },
       R"(PUT /hosts/200/variables {"docdb.Port":"27017"})"},
      {[&] { return client->Hosts.ModifyTags(200, tags).err; },
       R"(PUT /hosts/200/tags {"additions":[{"key":"k","value":"v"}],"removals":["old"]})"},
  };
  for (const auto& c : cases) {
    Error err = c.call();
    // EXPECT rather than ASSERT, so one wrong operation does not hide the rows after it.
    EXPECT_FALSE(err) << c.want << ": " << err.message();
    EXPECT_EQ(Last(), c.want);
  }
}

// Bodies in the forms of the encoder the service is tested against: '<', '>' and '&' escaped in
// strings, and floats (a host's tags as the service listed them, an event's numbers) in the
// shortest form that reads back the same value.
TEST_F(ServicesTest, BodiesInTheServiceEncodersForms) {
  // The host is read from JSON text so that its tags hold the number kinds the parser gives them:
  // 1.0 is a float and 100 an integer, yet both must be written without a fraction.
  Host listed;
  from_json(
      nlohmann::json::parse(R"({"uuid":"u<1>","tags":[1.0, 1e-07, 0.5, 2.5e21, 100, "a&b"]})"),
      listed);
  HostAgentsRequest reg;
  reg.Data = std::vector<HostAgents>{HostAgents{listed, std::nullopt}};
  Event ev;
  ev.Group = "g";
  // The two numbers need different forms: 1e-7 keeps its exponent, while 1e16 is written out in
  // full digits. Among the tags, 2.5e21 is large enough to get an exponent again.
  ev.Duration = 1e-7;
  ev.Score = 1e16;

  struct Case {
    std::function<Error()> call;
    std::string want;  // a part of the body
  };
  const Case cases[] = {
      {[&] {
         return client->Hosts.SetCredentials(1, "docdb", {{"pass", "p&<x>"}}).err;
       },
       R"({"pass":"p\u0026\u003cx\u003e"})"},
      {[&] { return client->Hosts.RegisterMultiple(reg).err; }, R"("uuid":"u\u003c1\u003e")"},
      {[&] { return client->Hosts.RegisterMultiple(reg).err; },
       R"("tags":[1,1e-7,0.5,2.5e+21,100,"a\u0026b"])"},
      {[&] { return client->Events.Create(ev).err; }, R"("duration":1e-7,)"},
      {[&] { return client->Events.Create(ev).err; }, R"("score":10000000000000000,)"},
      {[&] {
         // The argument holds the character itself. The expected text is a raw literal, so there
         // the same spelling is six plain characters, a backslash first: the escape has to appear
         // in the body.
         return client->Hosts.ReportVariables(1, {{"docdb.x", "\u2028"}}).err;
       },
       R"({"docdb.x":"\u2028"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // ASSERT, because after a failed call the last recorded body could be that of the case before.
    ASSERT_FALSE(c.call());
    EXPECT_NE(fake.Calls().back().BodyText().find(c.want), std::string::npos)
        << fake.Calls().back().BodyText();
  }
}

TEST_F(ServicesTest, ProfileBytesAreStandardBase64WithPadding) {
  // Covers the empty input and every remainder of the length by three: none ("foo"), one ("f",
  // "foob") and two ("fo"). The last case has bytes above 0x7f, which come out wrong if they are
  // taken as signed: 0xfffefd splits into 63, 63, 59 and 61, "//79".
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},        {"f", R"("Zg==")"},        {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"}, {"foob", R"("Zm9vYg==")"}, {"\xff\xfe\xfd", R"("//79")"},
  };
  for (const auto& [bytes, want] : cases) {
    ASSERT_FALSE(client->Agents.SendProfile(1, "a", "heap", bytes).err);
    EXPECT_EQ(fake.Calls().back().BodyText(), want);
  }
}

TEST_F(ServicesTest, ReportConfigMasksSecretsOnACopy) {
  // The names and values stand at the edges of the rule. The bare prefix "secret-" is masked and
  // "secret" is not; an empty and an absent value must stay as they are, so that masking never
  // makes an unset option look set.
  ConfigData data;
  data.Elems["secret-key"] = ConfigElem{"hunter2", "cmdline", true};
  data.Elems["secret-empty"] = ConfigElem{"", "environ", false};
  data.Elems["secret-absent"] = ConfigElem{std::nullopt, "", false};
  data.Elems["secret-"] = ConfigElem{"x", "", false};
  data.Elems["secret"] = ConfigElem{"plain", "", false};
  data.Elems["api-uri"] = ConfigElem{"https://x", "cfgfile", false};
  // ReportConfig decodes its reply, so the fake has to answer with an object for the call to
  // succeed.
  fake.Reply(200, "{}");
  ASSERT_FALSE(client->Agents.ReportConfig(1, "a", data).err);
  const auto sent = nlohmann::json::parse(fake.Calls().back().BodyText());
  const auto& e = sent.at("Elems");
  EXPECT_EQ(e["secret-key"]["value"], "secret");
  EXPECT_EQ(e["secret-key"]["sensitive"], true);
  EXPECT_EQ(e["secret-key"]["source"], "cmdline");
  EXPECT_EQ(e["secret-empty"]["value"], "");
  EXPECT_TRUE(e["secret-absent"]["value"].is_null());
  EXPECT_EQ(e["secret-"]["value"], "secret");
  EXPECT_EQ(e["secret"]["value"], "plain");
  EXPECT_EQ(e["api-uri"]["value"], "https://x");
  EXPECT_EQ(data.Elems["secret-key"].Value, "hunter2");  // the caller's record is unchanged

  // The reply must be an object of texts; it is read and dropped.
  fake.Reply(200, "[1]");
  EXPECT_TRUE(client->Agents.ReportConfig(1, "a", data).err);
}

// A new event has an empty group. Both places are checked, the caller's record and the text that
// was sent.
TEST_F(ServicesTest, CreateFillsTheSystemGroup) {
  Event ev;
  ASSERT_FALSE(client->Events.Create(ev).err);
  EXPECT_EQ(ev.Group, "system");
  EXPECT_NE(fake.Calls().back().BodyText().find(R"("group":"system")"), std::string::npos);
}

TEST_F(ServicesTest, ListTurnsFiltersIntoParamsAndReturnsHosts) {
  fake.Reply(200, R"({"data":[{"id":7,"uuid":"u7","type":"docdb"},{"id":8}]})");
  // The integer types are spelled out to pick the alternative of FilterValue. noCache is a text
  // here and a boolean in the next call, and both must give noCache=true.
  auto r = client->Hosts.List({{{"host", uint64_t{7}}, {"noCache", "true"}}});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Last(), "GET /hosts?host=7&noCache=true {}");
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].UUID, "u7");
  EXPECT_EQ(r.value[1].ID, 8u);

  // Later maps replace earlier keys; numbers, booleans and texts in their default forms.
  r = client->Hosts.List(
      {{{"host", int64_t{-3}}, {"nest", ""}}, {{"host", "(^200 and not 200)"}, {"noCache", true}}});
  // The second map's host replaces -3. In the query the parentheses and '^' are percent-encoded
  // and spaces become '+'; the empty text keeps its key, as "nest=".
  EXPECT_EQ(Last(), "GET /hosts?host=%28%5E200+and+not+200%29&nest=&noCache=true {}");

  fake.Reply(503, "");
  // r still holds the result of the call before, so the assignment must replace its value as well
  // as its error.
  r = client->Hosts.List({});
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(r.value.empty());
}

// The listing reads its reply bytes itself; replies outside the ordinary shape still end in the
// document reader's results and errors.
TEST_F(ServicesTest, ListReadsUnusualRepliesAsTheDocumentReaderDoes) {
  // The length handed to the fake is part of a case: the same blank body ends in "EOF" with -2 and
  // without an error with -1.
  struct Case {
    std::string body;
    int64_t content_length;
    std::string want_err;
    std::size_t want_hosts;
  };
  // The rows pin some less obvious results: a null element counts as a host, text after the first
  // JSON document does not change the result, and one bad field leaves no hosts at all. The
  // truncated body is 17 bytes long, so its parse error is reported at column 18, just past the
  // end.
  const Case cases[] = {
      {"", -2, "", 0},  // no body: nothing is read
      {"  \n", -2, "EOF", 0},
      {"  \n", -1, "", 0},
      {R"({"data":[{"id":"7"}]})", -2,
       R"(json: cannot unmarshal string into field "id" of type uint64)", 0},
      {R"({"data":[null,{"id":1,"id":2}]})", -2, "", 2},
      {R"({"data":[{"id":7}]} {"data":[]})", -2, "", 1},
      {R"({"data":[{"id":7})", -1,
       "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error while "
       "parsing array - unexpected end of input; expected ']'",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake.Reply(200, c.body, c.content_length);
    auto r = client->Hosts.List({});
    EXPECT_EQ(r.err.message(), c.want_err);
    EXPECT_EQ(r.value.size(), c.want_hosts);
  }
  // The table only counts hosts. Here the fields are checked too: the null element becomes a host
  // with its ID at 0.
  fake.Reply(200, R"({"data":[null,{"id":1,"id":2}]})");
  auto r = client->Hosts.List({});
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[0].ID, 0u);
  EXPECT_EQ(r.value[1].ID, 2u);  // the last of a repeated key
}

// Host tags nested far too deep once overflowed the stack while the listing was copied. A reply
// beyond the JSON limit is refused with the reader's error; one at the limit is read, and its
// tags can be written back.
TEST_F(ServicesTest, DeeplyNestedTagsAreRefusedBeyondTheLimit) {
  // depth counts only the arrays in "tags", so the whole document nests depth + 3 levels. The
  // bracket number kMaxDepth - 2 is therefore the first one over the limit.
  auto listing = [](std::size_t depth) {
    // The "data" object, its array and the host object take three levels.
    return R"({"data":[{"id":7,"tags":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}]}";
  };
  fake.Reply(200, listing(100000));
  auto r = client->Hosts.List({});
  // After the 24-byte prefix, the bracket that makes the level kMaxDepth + 1.
  EXPECT_EQ(r.err.message(),
            "[json.exception.parse_error.101] parse error at line 1, column " +
                std::to_string(24 + jsonread::kMaxDepth - 2) +
                ": syntax error while parsing value - nesting exceeds the maximum depth of " +
                std::to_string(jsonread::kMaxDepth));
  EXPECT_TRUE(r.value.empty());

  // kMaxDepth - 3 arrays plus the three levels around them come to exactly kMaxDepth, the deepest
  // document still accepted.
  fake.Reply(200, listing(jsonread::kMaxDepth - 3));
  r = client->Hosts.List({});
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.value.size(), 1u);
  const std::string written = nlohmann::ordered_json(r.value[0]).dump();
  // An unbroken run of that many opening brackets shows that no level was lost on the way into the
  // record and back.
  EXPECT_NE(written.find(std::string(jsonread::kMaxDepth - 3, '[')), std::string::npos);
}

// Both operations must stop before the transport: no call is recorded and the client's own request
// count stays at zero.
TEST_F(ServicesTest, EmptyHostTypeIsRefusedBeforeAnyRequest) {
  auto get = client->Hosts.GetCredentials(1, "");
  auto set = client->Hosts.SetCredentials(1, "", {{"a", "b"}});
  EXPECT_TRUE(get.err.Is(ErrEmptyHostType()));
  EXPECT_EQ(get.err.message(), "empty host type");
  EXPECT_TRUE(set.err.Is(ErrEmptyHostType()));
  EXPECT_FALSE(get.response.has_value());
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(client->GetStats().requests, 0u);
}

// Goes through the reply kinds one after the other on the same client: a filled map, an empty one,
// null, no body, a value of the wrong type and an error status.
TEST_F(ServicesTest, MapReplies) {
  fake.Reply(200, R"({"arn":"arn:x","user":"u"})");
  auto creds = client->Hosts.GetCredentials(200, "docdb");
  ASSERT_FALSE(creds.err);
  EXPECT_EQ(creds.value, (StringMap{{"arn", "arn:x"}, {"user", "u"}}));
  // An empty map and null are told apart: only the first is a map.
  fake.Reply(200, "{}");
  creds = client->Hosts.GetCredentials(200, "docdb");
  ASSERT_FALSE(creds.err);
  // An optional without a value never equals a map, so this comparison also checks that a map is
  // there.
  EXPECT_EQ(creds.value, StringMap{});
  fake.Reply(200, "null");
  creds = client->Hosts.GetCredentials(200, "docdb");
  ASSERT_FALSE(creds.err);
  EXPECT_EQ(creds.value, std::nullopt);
  // An empty body decodes nothing: the new empty map comes back.
  fake.Reply(200, "", -1);
  creds = client->Hosts.GetCredentials(200, "docdb");
  ASSERT_FALSE(creds.err);
  EXPECT_EQ(creds.value, StringMap{});

  fake.Reply(200, "", -1);
  auto config = client->Agents.GetConfig(1, "a");
  EXPECT_FALSE(config.err);
  EXPECT_TRUE(config.value.empty());

  // The number 60 is not a text, and the read refuses it rather than converting it.
  fake.Reply(200, R"({"poll-interval":60})");
  config = client->Agents.GetConfig(1, "a");
  EXPECT_TRUE(config.err);

  fake.Reply(404, R"({"error":"host 9 not found"})");
  creds = client->Hosts.GetCredentials(9, "docdb");
  EXPECT_NE(creds.err.message().find("HTTP Status Code: 404 Not Found"), std::string::npos);
  // ASSERT, since the next line reaches into the optional, which must hold a map.
  ASSERT_TRUE(creds.value.has_value());
  EXPECT_EQ(creds.value->at("error"), "host 9 not found");  // decoded all the same
}

TEST_F(ServicesTest, RegisterMultipleAlwaysReturnsARecord) {
  fake.Reply(200, R"({"data":[{"host":{"id":1001,"uuid":"i-1","type":"docdb"},"agents":null}],)"
                  R"("results":[{"statusCode":200}]})");
  auto r = client->Hosts.RegisterMultiple(HostAgentsRequest{});
  ASSERT_FALSE(r.err);
  // Both optionals are dereferenced below, so the test has to stop here if either is absent.
  ASSERT_TRUE(r.value.Data && r.value.Results);
  EXPECT_EQ((*r.value.Data)[0].host.ID, 1001u);
  EXPECT_EQ((*r.value.Results)[0].StatusCode, 200);

  // A top-level array is not a record; the message names the type that was being read.
  fake.Reply(200, "[]");
  r = client->Hosts.RegisterMultiple(HostAgentsRequest{});
  EXPECT_EQ(r.err.message(), "json: cannot unmarshal array into value of type HostAgentsResponse");

  client->SetReadOnly(true);
  // Counted just before the call: in read-only mode the operation must succeed with status 200 and
  // an empty record without adding to the recorded calls.
  const size_t calls = fake.Calls().size();
  r = client->Hosts.RegisterMultiple(HostAgentsRequest{});
  EXPECT_FALSE(r.err);
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->http.status_code, 200);
  EXPECT_FALSE(r.value.Data.has_value());
  EXPECT_FALSE(r.value.Results.has_value());
  EXPECT_EQ(fake.Calls().size(), calls);
}

}  // namespace
}  // namespace om::api
