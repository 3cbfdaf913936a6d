/*
 * Pins the JSON text of the records and the rules for reading it back. Encode and Decode wrap the
 * same writer and decoder the client uses, and the three tests build on them: exact output for
 * filled and unfilled records, leniency and strictness when decoding, and text that must survive a
 * decode and encode unchanged. Comparison is on whole strings, so key order, omitted keys and null
 * against [] all count. A change to a record or its to_json normally needs the expected text here
 * changed with it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api-client/client.h"
#include "api-client/records.h"
#include "core/jsonwrite/write.h"

namespace om::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// As the client writes a body.
template <class T>
std::string Encode(const T& v) {
  // The conversion to ordered_json finds the to_json of T, and its key order carries through to
  // the text. Only the value of the write result is used, so a failed write would show up as a
  // mismatch in the comparison.
  return jsonwrite::Write(ordered_json(v)).value;
}

// Decodes through the client's decoder so that type errors come back as errors.
template <class T>
Error Decode(const std::string& text, T& out) {
  return DecodeJSON(text, false, [&](const json& value) {
    // May throw DecodeError; the decoder around this callback turns it into the returned Error.
    // Returning an empty Error reports success.
    from_json(value, out);
    return Error();
  });
}

// Each record appears in a sparse or a filled state, or both, so that the conditional keys are
// seen present and absent.
TEST(RecordsJSONTest, Encodings) {
  Host filled;
  filled.ID = 1001;
  filled.UUID = "u-1";
  filled.Parent = 100;
  filled.Cluster = 200;
  filled.Name = "inst1";
  filled.DisplayName = "Instance 1";
  filled.Bindings = std::vector<std::string>{"10.0.0.1:27017"};
  filled.Type = "docdb";
  filled.Status = -1;
  // One plain value and one object with its keys out of order; the expected text has them sorted,
  // a before z.
  filled.Tags = std::vector<json>{json("t"), json{{"z", 1}, {"a", 2}}};
  filled.Options = StringMap{{"query-capture", "sniff"}};
  filled.Credentials = StringMap{{"user", "u"}, {"host", "h"}};
  filled.Hidden = true;

  // Everything here is engaged but empty. The name and the maps must vanish from the output, while
  // the bindings must stay as [].
  Host empty_maps;
  empty_maps.DisplayName = "";  // as read back from a known host listed with ""
  empty_maps.Options = StringMap{};
  empty_maps.Credentials = StringMap{};
  empty_maps.Bindings = std::vector<std::string>{};

  Agent agent;
  agent.AgentName = "om-docdb-query";
  agent.Config = StringMap{{"binding", "h:1"}};
  HostAgentsRequest req;
  req.Parent = 100;
  // Braces fill HostAgents by position, host first and then agents, so this depends on the field
  // order in the struct.
  req.Data = std::vector<HostAgents>{{Host{}, std::vector<Agent>{agent}}};

  Event ev;
  ev.Start = 1700000000;
  ev.Host = 200;
  ev.Type = "Agent Startup";
  ev.Digest = 42;
  ev.Duration = 1.5;
  // Copied from ev, so the two event cases differ by exactly the five keys that are left out when
  // empty.
  Event ev_all = ev;
  ev_all.Category = "c";
  ev_all.Action = "a";
  ev_all.Alert = 3;
  ev_all.Internal = true;
  ev_all.Resolved = true;

  ConfigData config;
  // No value, source or sensitivity: only "value":null remains for this element, as the value key
  // is not conditional.
  config.Elems["a"] = ConfigElem{std::nullopt, "", false};
  config.Elems["b"] = ConfigElem{"1", "cmdline", true};

  AgentStatus status;
  status.Pid = 42;
  status.Version = "1.9.155";
  status.Started = 5;
  status.Ts = 6;
  AgentStatus status_tasks = status;
  // Positional again: name, status, event, ts. The first three are all strings, so swapping them
  // in the struct would still compile and put the texts under the wrong keys.
  status_tasks.Tasks = std::vector<AgentTaskStatus>{{"SendLoop", "ok", "", 6}};

  struct Case {
    std::string name;
    std::function<std::string()> encode;
    std::string want;
  };
  // The registration and host agents rows build their expected text with Encode for the nested
  // records. They check the nesting only; the nested forms themselves are pinned by the literal
  // host and agent rows.
  const Case cases[] = {
      {"host never filled", [] { return Encode(Host{}); },
       R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
       R"("cluster":0,"name":"","bindings":null,"type":"","description":"","status":0,)"
       R"("tags":null,"os":"","arch":"","discovered":0,"hidden":false,"isNameUnique":false})"},
      {"host filled", [&] { return Encode(filled); },
       R"({"id":1001,"uuid":"u-1","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":100,)"
       R"("cluster":200,"name":"inst1","displayName":"Instance 1","bindings":["10.0.0.1:27017"],)"
       R"("type":"docdb","description":"","status":-1,"tags":["t",{"a":2,"z":1}],"os":"",)"
       R"("arch":"","options":{"query-capture":"sniff"},"credentials":{"host":"h","user":"u"},)"
       R"("discovered":0,"hidden":true,"isNameUnique":false})"},
      {"host empty name and maps omitted, empty list kept", [&] { return Encode(empty_maps); },
       R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
       R"("cluster":0,"name":"","bindings":[],"type":"","description":"","status":0,)"
       R"("tags":null,"os":"","arch":"","discovered":0,"hidden":false,"isNameUnique":false})"},
      {"agent", [&] { return Encode(agent); },
       R"({"agent":"om-docdb-query","osHost":0,"targetHost":0,"version":"","currentVersion":"",)"
       R"("cdnPath":"","checksum":"","checksumSha256":"","autoUpgrade":false,)"
       R"("isSupervisor":false,"running":false,"enabled":false,"active":false,)"
       R"("needsRestart":false,"commandsPending":0,"status":"","lastSuccessTs":0,)"
       R"("lastErrorTs":0,"lastErrorDesc":"","lastErrorEvent":"","lastSeen":0,)"
       R"("config":{"binding":"h:1"}})"},
      {"registration without parent or data", [] { return Encode(HostAgentsRequest{}); },
       R"({"data":null})"},
      {"registration", [&] { return Encode(req); },
       R"({"parent":100,"data":[{"host":)" + Encode(Host{}) + R"(,"agents":[)" + Encode(agent) +
           "]}]}"},
      {"host agents without agents", [] { return Encode(HostAgents{}); },
       R"({"host":)" + Encode(Host{}) + R"(,"agents":null})"},
      {"result",
       [] {
         // Two documents joined into one string to cover both forms in a row: 409 without a
         // description and 400 with one.
         return Encode(Result{409, ""}) + Encode(Result{400, "bad"});
       },
       R"({"statusCode":409}{"statusCode":400,"description":"bad"})"},
      {"event with nothing optional", [&] { return Encode(ev); },
       R"({"start":1700000000,"uuid":"","host":200,"type":"Agent Startup","group":"",)"
       R"("metric":"","duration":1.5,"level":"","score":0,"digest":"42","message":"",)"
       R"("meta":""})"},
      {"event with everything", [&] { return Encode(ev_all); },
       R"({"start":1700000000,"uuid":"","host":200,"type":"Agent Startup","category":"c",)"
       R"("group":"","metric":"","duration":1.5,"level":"","score":0,"digest":"42",)"
       R"("message":"","meta":"","action":"a","alert":3,"internal":true,"resolved":true})"},
      {"tags additions only",
       [] {
         // The two lists differ in type: additions are key and value pairs, removals are plain
         // strings. The unfilled one must be null.
         return Encode(TagsPayload{std::vector<Tag>{{"Name", "prod"}}, std::nullopt});
       },
       R"({"additions":[{"key":"Name","value":"prod"}],"removals":null})"},
      {"tags never filled", [] { return Encode(TagsPayload{}); },
       R"({"additions":null,"removals":null})"},
      {"config report", [&] { return Encode(config); },
       R"({"Elems":{"a":{"value":null},"b":{"value":"1","source":"cmdline","sensitive":true}}})"},
      {"check-in without tasks", [&] { return Encode(status); },
       R"({"pid":42,"version":"1.9.155","started":5,"sha":"","ts":6,"tasks":null})"},
      {"check-in with tasks", [&] { return Encode(status_tasks); },
       R"({"pid":42,"version":"1.9.155","started":5,"sha":"","ts":6,)"
       R"("tasks":[{"name":"SendLoop","status":"ok","event":"","ts":6}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

TEST(RecordsJSONTest, DecodingIsLenientAboutKeysAndStrictAboutTypes) {
  Host h;
  // An Error converts to true when something failed, hence ASSERT_FALSE for success. The input
  // mixes an unknown key, null lists and maps, an empty name and a null tag.
  ASSERT_FALSE(Decode(R"({"id":7,"uuid":"u","extra":{"x":[1]},"bindings":null,"options":null,)"
                      R"("displayName":"","tags":[1,"a",null],"status":-2})",
                      h));
  EXPECT_EQ(h.ID, 7u);
  EXPECT_EQ(h.UUID, "u");
  EXPECT_EQ(h.Status, -2);
  EXPECT_FALSE(h.Bindings.has_value());
  EXPECT_FALSE(h.Options.has_value());
  // An empty string keeps the optional engaged, where null would have left it absent.
  EXPECT_EQ(h.DisplayName, std::optional<std::string>(""));
  ASSERT_TRUE(h.Tags.has_value());
  // The null tag counts as an element, giving three and not two.
  EXPECT_EQ(h.Tags->size(), 3u);
  EXPECT_EQ(h.Type, "");

  Event ev;
  // The digest is the largest uint64, and the duration shows that an integer is accepted for a
  // double field.
  ASSERT_FALSE(Decode(R"({"digest":"18446744073709551615","duration":2})", ev));
  EXPECT_EQ(ev.Digest, UINT64_MAX);
  EXPECT_EQ(ev.Duration, 2.0);
  // The digest is decimal: no octal or hexadecimal reading of a prefix.
  ASSERT_FALSE(Decode(R"({"digest":"010"})", ev));
  EXPECT_EQ(ev.Digest, 10u);

  // Pairs a text with the record type it is decoded into, since the rows need different ones.
  struct Bad {
    std::string text;
    std::function<Error(const std::string&)> decode;
  };
  auto host = [](const std::string& t) {
    Host v;
    return Decode(t, v);
  };
  auto event = [](const std::string& t) {
    Event v;
    return Decode(t, v);
  };
  auto response = [](const std::string& t) {
    HostAgentsResponse v;
    return Decode(t, v);
  };
  // Each row breaks one rule. 4294967296 is one more than uint32_t holds, {"a":1} puts a number in
  // a map of strings, and the digest rows cover a bare number, a sign, a hexadecimal prefix and a
  // digit separator.
  const Bad bad[] = {
      {R"({"id":"7"})", host},         {R"({"id":-1})", host},
      {R"({"id":1.5})", host},         {R"({"created":4294967296})", host},
      {R"({"hidden":"true"})", host},  {R"({"credentials":{"a":1}})", host},
      {R"({"bindings":"x"})", host},   {R"({"digest":42})", event},
      {R"({"digest":"-1"})", event},   {R"({"results":[{"statusCode":"200"}]})", response},
      {R"({"digest":"0x10"})", event}, {R"({"digest":"1_000"})", event},
      {R"({"data":[1]})", response},
  };
  for (const auto& b : bad) {
    Error err = b.decode(b.text);
    EXPECT_TRUE(err) << b.text;
    // Both forms of the Mismatch message begin with this text, so the check shows that the type
    // was refused, not merely that something failed.
    EXPECT_NE(err.message().find("json: cannot unmarshal"), std::string::npos) << err.message();
  }
}

TEST(RecordsJSONTest, RecordsRoundTrip) {
  // Written just as the writers would put it: declared key order, null for absent lists, and no
  // displayName or options key. Text in another layout could decode well and still fail the
  // comparison.
  const std::string registration =
      R"({"data":[{"host":{"id":1000,"uuid":"i-1","created":1,"updated":2,"deleted":0,)"
      R"("lastSeen":3,"parent":100,"cluster":200,"name":"n","bindings":null,"type":"docdb",)"
      R"("description":"d","status":0,"tags":null,"os":"windows","arch":"amd64",)"
      R"("credentials":{"port":"1"},"discovered":0,"hidden":false,"isNameUnique":true},)"
      R"("agents":null}],"results":[{"statusCode":200},{"statusCode":409,"description":"x"}]})";
  HostAgentsResponse resp;
  ASSERT_FALSE(Decode(registration, resp));
  EXPECT_EQ(Encode(resp), registration);

  // Covers doubles with a fraction and a large exponent, the digest as text, and one conditional
  // key present while the others are missing.
  const std::string event =
      R"({"start":1,"uuid":"e","host":2,"type":"t","group":"system","metric":"m",)"
      R"("duration":0.25,"level":"warn","score":1e+300,"digest":"7","message":"m","meta":"",)"
      R"("alert":1})";
  Event ev;
  ASSERT_FALSE(Decode(event, ev));
  EXPECT_EQ(Encode(ev), event);
}

}  // namespace
}  // namespace om::api
