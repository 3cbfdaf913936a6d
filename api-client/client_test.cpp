#include "api-client/client.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "api-client/fake_transport.h"

namespace om::api {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Params = std::map<std::string, std::string>;

uint64_t BytesOf(const Stats& s, const std::string& key) {
  auto it = s.bytes_by_key.find(key);
  return it == s.bytes_by_key.end() ? 0 : it->second;
}

class RecordingLogger : public Logger {
 public:
  void Warnf(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseURL("https://svc.test/api");
    client = Client::NewClient("tok-123");
    client->SetTransport(fake.Func());
  }
  void TearDown() override { SetBaseURL(kDefaultBaseURL); }

  FakeTransport fake;
  std::shared_ptr<Client> client;
};

TEST_F(ClientTest, SendsHeadersCompressedBodyAndTimeLimit) {
  ordered_json body = {{"b", 1}, {"a", "x"}};
  auto r = client->makeRequest("PUT", "/hosts/12/tags", nullptr, body, nullptr);
  ASSERT_FALSE(r.err) << r.err.message();
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  const auto& h = call.request.headers;
  EXPECT_EQ(call.request.method, "PUT");
  EXPECT_EQ(call.request.url, "https://svc.test/api/v2/hosts/12/tags");
  EXPECT_EQ(h.Get("Accept"), "application/json");
  EXPECT_EQ(h.Get("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(h.Get("Pragma"), "no-cache");
  EXPECT_EQ(h.Get("Authorization"), "Bearer tok-123");
  EXPECT_EQ(h.Get("User-Agent"), "om-api-client-cpp/v0.2.4");
  EXPECT_EQ(h.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(call.BodyText(), R"({"b":1,"a":"x"})");  // declared order kept
  EXPECT_EQ(call.timeout, std::chrono::seconds(60));
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->http.status_code, 200);
}

TEST_F(ClientTest, BuildsURLs) {
  struct Case {
    std::string base, path;
    std::optional<Params> params;
    std::string want;
  };
  const Case cases[] = {
      {"https://svc.test/api", "/events", std::nullopt, "https://svc.test/api/v2/events"},
      {"https://svc.test/api/", "/events", Params{}, "https://svc.test/api//v2/events"},
      {"https://svc.test/api", "/hosts?multi=true", Params{},
       "https://svc.test/api/v2/hosts?multi=true"},
      // Path pieces go in as they are; parameters are sorted and form-escaped.
      {"https://svc.test/api", "/hosts/7/agents/a b/config", std::nullopt,
       "https://svc.test/api/v2/hosts/7/agents/a b/config"},
      {"https://svc.test/api", "/hosts",
       Params{{"noCache", "true"}, {"host", "(^5 and not 5)"}, {"nest", ""}},
       "https://svc.test/api/v2/hosts?host=%28%5E5+and+not+5%29&nest=&noCache=true"},
  };
  for (const auto& c : cases) {
    SetBaseURL(c.base);
    const size_t before = fake.Calls().size();
    auto r =
        client->makeRequest("GET", c.path, c.params ? &*c.params : nullptr, std::nullopt, nullptr);
    ASSERT_FALSE(r.err) << c.want;
    ASSERT_EQ(fake.Calls().size(), before + 1);
    EXPECT_EQ(fake.Calls().back().request.url, c.want);
  }
}

TEST_F(ClientTest, BodiesAndTheirHeaders) {
  // A GET with an empty object sends a compressed "{}".
  auto r = client->makeRequest("GET", "/hosts", nullptr, ordered_json::object(), nullptr);
  ASSERT_FALSE(r.err);
  auto get = fake.Calls().back();
  EXPECT_EQ(get.request.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(get.request.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(get.request.body), "{}");
  EXPECT_EQ(get.request.body.substr(0, 2), std::string("\x1f\x8b"));

  // A DELETE without body: content type, no encoding, one request and no bytes counted.
  const Stats before = client->GetStats();
  r = client->makeRequest("DELETE", "/hosts/9", nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(r.err);
  auto del = fake.Calls().back();
  EXPECT_EQ(del.request.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(del.request.headers.Has("Content-Encoding"));
  EXPECT_TRUE(del.request.body.empty());
  const Stats after = client->GetStats();
  EXPECT_EQ(after.requests, before.requests + 1);
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(ClientTest, ReadOnlyMutesWritesOnly) {
  client->SetReadOnly(true);
  json target = "untouched";
  auto r =
      client->makeRequest("PUT", "/hosts/1/variables", nullptr, ordered_json{{"a", "b"}}, &target);
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->http.status_code, 200);
  EXPECT_EQ(r.value->http.status, "200 OK");
  EXPECT_TRUE(r.value->http.body.empty());
  EXPECT_TRUE(r.value->http.headers.Fields().empty());
  EXPECT_EQ(target, "untouched");
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(client->GetStats().requests, 0u);
  for (const char* method : {"POST", "DELETE"}) {
    EXPECT_FALSE(client->makeRequest(method, "/events", nullptr, std::nullopt, nullptr).err);
  }
  EXPECT_TRUE(fake.Calls().empty());

  fake.Reply(200, R"({"k":"v"})");
  r = client->makeRequest("GET", "/hosts/1/credentials?type=docdb", nullptr, ordered_json::object(),
                          &target);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(target, json({{"k", "v"}}));
}

TEST_F(ClientTest, StatusErrorStillDecodesTheBody) {
  fake.Reply(404, R"({"error":"no such host"})");
  json target;
  auto r = client->makeRequest("GET", "/hosts", nullptr, ordered_json::object(), &target);
  const size_t sent = fake.Calls().back().request.body.size();
  ASSERT_GT(sent, 0u);
  EXPECT_EQ(r.err.message(),
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(sent) + " bytes]");
  ASSERT_TRUE(r.value.has_value());
  EXPECT_EQ(r.value->http.status_code, 404);
  EXPECT_EQ(target, json({{"error", "no such host"}}));
}

TEST_F(ClientTest, DecodingRules) {
  struct Case {
    std::string name, method;
    int code;
    std::string body;
    int64_t length;  // -1: none declared
    bool want_decoded;
    std::string want_err;  // a part of the error text, empty for none
  };
  const Case cases[] = {
      {"empty body, no length", "GET", 200, "", -1, false, ""},
      {"declared length 0 is not decoded", "GET", 200, "garbage", 0, false, ""},
      {"blank body with a declared length", "GET", 200, "  ", 2, false, "EOF"},
      {"first value only", "GET", 200, R"({"a":1} trailing)", -1, true, ""},
      {"broken JSON", "GET", 200, R"({"a":)", -1, false, "parse error"},
      {"status error wins over JSON error", "GET", 500, "<html>", -1, false,
       "HTTP Status Code: 500 Internal Server Error"},
      {"HEAD is never decoded", "HEAD", 200, R"({"a":1})", -1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Reply(c.code, c.body, c.length);
    json target = "untouched";
    auto r = client->makeRequest(c.method, "/hosts", nullptr, std::nullopt, &target);
    if (c.want_err.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else {
      EXPECT_NE(r.err.message().find(c.want_err), std::string::npos) << r.err.message();
    }
    EXPECT_EQ(target != "untouched", c.want_decoded) << target.dump();
  }
}

TEST_F(ClientTest, WarnsAboutUnexpectedPayloads) {
  auto log = std::make_shared<RecordingLogger>();
  client->SetLogger(log);
  const std::string body = "abc\n\x7f~\"" + std::string(73, 'z');  // 80 bytes
  fake.Reply(200, body);
  ASSERT_FALSE(client->makeRequest("POST", "/events", nullptr, std::nullopt, nullptr).err);
  ASSERT_EQ(log->lines.size(), 1u);
  EXPECT_EQ(log->lines[0],
            "POST /events unexpected payload[80] \"abc..~\\\"" + std::string(43, 'z') + "\"");

  // No warning with a target (here the decoding fails), after an error, or for an empty body.
  json target;
  EXPECT_TRUE(client->makeRequest("POST", "/events", nullptr, std::nullopt, &target).err);
  fake.Reply(500, body);
  EXPECT_TRUE(client->makeRequest("POST", "/events", nullptr, std::nullopt, nullptr).err);
  fake.Reply(200, "");
  EXPECT_FALSE(client->makeRequest("POST", "/events", nullptr, std::nullopt, nullptr).err);
  EXPECT_EQ(log->lines.size(), 1u);

  // Without a logger nothing is written (and nothing fails).
  client->SetLogger(nullptr);
  fake.Reply(200, body);
  EXPECT_FALSE(client->makeRequest("POST", "/events", nullptr, std::nullopt, nullptr).err);
  EXPECT_EQ(log->lines.size(), 1u);
}

TEST_F(ClientTest, RedirectsAreRefused) {
  struct Case {
    int code;
    std::string location;
    std::string want_err;
  };
  const Case cases[] = {
      {302, "https://elsewhere.test/x",
       R"(Put "https://elsewhere.test/x": api-client does not follow HTTP redirects)"},
      {307, "/login", R"(Put "/login": api-client does not follow HTTP redirects)"},
      // The error is logged by the callers: a password in the location is hidden.
      {302, "https://svc:t0p-s3cret@elsewhere.test/x?a=1",
       R"(Put "https://svc:xxxxx@elsewhere.test/x?a=1": api-client does not follow HTTP redirects)"},
      // Without a location, or a code that is no redirect, the status decides.
      {302, "", "HTTP Status Code: 302 Found [sending 0 bytes]"},
      {304, "https://elsewhere.test/x", "HTTP Status Code: 304 Not Modified [sending 0 bytes]"},
  };
  auto log = std::make_shared<RecordingLogger>();
  client->SetLogger(log);
  for (const auto& c : cases) {
    xnet::Headers h;
    if (!c.location.empty()) h.Set("Location", c.location);
    fake.Reply(c.code, R"({"moved":true})", -1, h);
    const size_t before = fake.Calls().size();
    json target;
    auto r = client->makeRequest("PUT", "/hosts/1/tags", nullptr, std::nullopt, &target);
    EXPECT_EQ(r.err.message(), c.want_err);
    ASSERT_TRUE(r.value.has_value());
    EXPECT_EQ(r.value->http.status_code, c.code);
    EXPECT_EQ(fake.Calls().size(), before + 1);  // the location is never fetched
  }
  EXPECT_TRUE(log->lines.empty());
}

TEST_F(ClientTest, TransportFailuresAreCounted) {
  fake.Fail(Error::New("dial tcp 127.0.0.1:1: connection refused"));
  auto r =
      client->makeRequest("PUT", "/hosts/3/variables", nullptr, ordered_json{{"a", "b"}}, nullptr);
  EXPECT_EQ(r.err.message(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_FALSE(r.value.has_value());
  Stats s = client->GetStats();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.bytes_by_key["hosts"], fake.Calls()[0].request.body.size());

  // A transport that returns neither a reply nor an error.
  fake.Handle([](const xnet::Request&) { return om::Result<xnet::Response>{}; });
  r = client->makeRequest("GET", "/hosts", nullptr, std::nullopt, nullptr);
  EXPECT_EQ(r.err.message(), "HTTP nil response");
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(client->GetStats().requests, 2u);
}

TEST_F(ClientTest, FailuresBeforeSendingCountNothing) {
  Event ev;
  ev.Score = std::numeric_limits<double>::quiet_NaN();
  auto nan = client->Events.Create(ev);
  EXPECT_EQ(nan.err.message(), "json: unsupported value: NaN");
  EXPECT_FALSE(nan.value.has_value());
  ev.Score = 0;
  ev.Duration = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(client->Events.Create(ev).err.message(), "json: unsupported value: -Inf");

  client->SetCompressionLevel(12);
  auto r = client->makeRequest("PUT", "/events", nullptr, ordered_json::object(), nullptr);
  EXPECT_EQ(r.err.message(), "gzip: invalid compression level: 12");
  client->SetCompressionLevel(-1);

  SetBaseURL("://svc.test/api");
  r = client->makeRequest("GET", "/hosts", nullptr, std::nullopt, nullptr);
  EXPECT_EQ(r.err.message(), R"(parse "://svc.test/api/v2/hosts": missing protocol scheme)");
  EXPECT_FALSE(r.value.has_value());

  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_EQ(client->GetStats().requests, 0u);
}

TEST_F(ClientTest, CountsBodyBytesByResource) {
  struct Case {
    std::string path, key;
  };
  const Case cases[] = {{"/hosts/7/tags", "hosts"},
                        {"/hosts?multi=true", "hosts?multi=true"},
                        {"/events", "events"},
                        {"/", "_"},
                        {"//x", "_"},
                        {"hosts", "_"}};
  for (const auto& c : cases) {
    const Stats before = client->GetStats();
    ASSERT_FALSE(
        client->makeRequest("PUT", c.path, nullptr, ordered_json{{"k", c.path}}, nullptr).err);
    const Stats after = client->GetStats();
    const uint64_t sent = fake.Calls().back().request.body.size();
    EXPECT_EQ(BytesOf(after, c.key), BytesOf(before, c.key) + sent) << c.path;
    EXPECT_EQ(after.bytes, before.bytes + sent);
    EXPECT_EQ(after.requests, before.requests + 1);
  }
}

TEST_F(ClientTest, ComponentStatsSumEveryClient) {
  const Stats before = GetStats();
  auto other = Client::NewClient("tok-2");
  other->SetTransport(fake.Func());
  ASSERT_FALSE(client->makeRequest("PUT", "/events", nullptr, ordered_json{{"a", 1}}, nullptr).err);
  ASSERT_FALSE(other->makeRequest("PUT", "/events", nullptr, ordered_json{{"b", 2}}, nullptr).err);
  ASSERT_FALSE(other->makeRequest("DELETE", "/hosts/1", nullptr, std::nullopt, nullptr).err);
  const Stats after = GetStats();
  const Stats a = client->GetStats(), b = other->GetStats();
  EXPECT_EQ(a.requests, 1u);
  EXPECT_EQ(b.requests, 2u);
  EXPECT_EQ(after.requests - before.requests, 3u);
  EXPECT_EQ(after.bytes - before.bytes, a.bytes + b.bytes);
  EXPECT_EQ(BytesOf(after, "events") - BytesOf(before, "events"),
            BytesOf(a, "events") + BytesOf(b, "events"));
}

TEST_F(ClientTest, ConcurrentRequestsAreAllCounted) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Only the counts matter here, success or not: each request is counted either way.
        (void)client->makeRequest("PUT", "/events", nullptr, ordered_json{{"i", i}}, nullptr);
        GetStats();
      }
    });
  }
  for (auto& t : threads) t.join();
  const Stats s = client->GetStats();
  EXPECT_EQ(s.requests, static_cast<uint64_t>(kThreads * kEach));
  uint64_t sent = 0;
  for (const auto& call : fake.Calls()) sent += call.request.body.size();
  EXPECT_EQ(s.bytes_by_key.at("events"), sent);
}

}  // namespace
}  // namespace om::api
