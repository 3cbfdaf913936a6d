#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "aws/test_support.h"

namespace om::aws {
namespace {

using namespace std::chrono;

struct SignCase {
  std::string name;
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  std::string token;
  std::string region;
  std::string service;
};

const TimePoint kWhen = sys_days{2024y / January / 15} + 10h + 30min + 5s;
constexpr char kAccessKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::vector<SignCase> Cases() {
  const HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  const std::string describe =
      "Action=DescribeDBClusters&Version=2014-10-31&DBClusterIdentifier=arn%3Aaws%3Ards%3Aus-east-"
      "1%3A123456789012%3Acluster%3Amy-cluster";
  return {
      {"query", "POST", "https://rds.us-east-1.amazonaws.com/", form, describe, "", "us-east-1",
       "rds"},
      {"query_with_session_token", "POST", "https://rds.eu-west-1.amazonaws.com/", form, describe,
       "FQoGZXIvYXdzEJr//////////wEaDOPfake+token/with=chars", "eu-west-1", "rds"},
      {"json",
       "POST",
       "https://ssm.us-west-2.amazonaws.com/",
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"Path":"/app/agent/","WithDecryption":true})",
       "",
       "us-west-2",
       "ssm"},
      {"json_with_session_token_and_unicode",
       "POST",
       "https://ssm.cn-north-1.amazonaws.com.cn/",
       {{"Content-Type", "application/x-amz-json-1.1"},
        {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}},
       R"({"NextToken":"AAE+/=","Path":"/caf\u00e9/ünï/","WithDecryption":true})",
       "IQoJb3JpZ2lu",
       "cn-north-1",
       "ssm"},
      {"path_and_query_needing_escapes",
       "GET",
       "https://example.amazonaws.com/my%20docs/a%2Fb/./c/../d//e~f-g_h.i/"
       "?z=last&b=%2Fslash&a=2&a=1&space=a%20b&euro=%E2%82%AC&flag&tilde=~",
       {},
       "",
       "",
       "us-east-1",
       "execute-api"},
      {"loopback_port_and_messy_header",
       "POST",
       "http://127.0.0.1:5000/",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        {"X-Custom", "  several   spaces\tand tab  "},
        {"User-Agent", "om-docdb-control"}},
       "Action=ListTagsForResource&Version=2014-10-31",
       "tok",
       "us-east-1",
       "rds"},
      {"default_port_and_ipv6", "GET", "https://[::1]:443/?x=1", {}, "", "", "us-east-1", "sts"},
      {"ipv6_with_port", "GET", "http://[::1]:8080/", {}, "", "", "us-east-1", "sts"},
  };
}

TEST(SigV4Test, MatchesBotocore) {
  auto cases = Cases();
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [k, v] : c.headers) headers.push_back({k, v});
    input.push_back({{"method", c.method},
                     {"url", c.url},
                     {"headers", headers},
                     {"body", c.body},
                     {"time", FormatAmzDate(kWhen)},
                     {"region", c.region},
                     {"service", c.service},
                     {"access_key", kAccessKey},
                     {"secret_key", kSecret},
                     {"token", c.token}});
  }
  auto out = testing::BotocoreSign(input.dump());
  ASSERT_FALSE(out.err) << out.err.message() << "\n" << out.value;
  auto expected = nlohmann::json::parse(out.value);
  ASSERT_EQ(expected.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    HttpRequest req{c.method, c.url, c.headers, c.body};
    Credentials creds{kAccessKey, kSecret, c.token, std::nullopt, "test"};
    ASSERT_FALSE(SignV4(req, creds, c.region, c.service, kWhen));
    auto canon = Canonicalize(req);
    ASSERT_FALSE(canon.err);
    EXPECT_EQ(canon.value.request, expected[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(HeaderValue(req.headers, "Authorization"),
              expected[i]["authorization"].get<std::string>());
    EXPECT_EQ(HeaderValue(req.headers, "X-Amz-Date"), expected[i]["x-amz-date"].get<std::string>());
    EXPECT_EQ(HeaderValue(req.headers, "X-Amz-Security-Token"),
              expected[i]["x-amz-security-token"].get<std::string>());
  }
}

TEST(SigV4Test, SigningAgainReplacesTheEarlierSignature) {
  HttpRequest req{"POST", "https://rds.us-east-1.amazonaws.com/", {}, "Action=X"};
  Credentials creds{kAccessKey, kSecret, "tok", std::nullopt, "test"};
  ASSERT_FALSE(SignV4(req, creds, "us-east-1", "rds", kWhen));
  ASSERT_FALSE(SignV4(req, creds, "us-east-1", "rds", kWhen + 1s));
  int auth = 0, date = 0, token = 0;
  for (const auto& [k, v] : req.headers) {
    auth += k == "Authorization";
    date += k == "X-Amz-Date";
    token += k == "X-Amz-Security-Token";
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(date, 1);
  EXPECT_EQ(token, 1);
  EXPECT_EQ(HeaderValue(req.headers, "X-Amz-Date"), "20240115T103006Z");
  EXPECT_NE(HeaderValue(req.headers, "Authorization")
                .find("SignedHeaders=host;x-amz-date;"
                      "x-amz-security-token"),
            std::string::npos);
}

TEST(SigV4Test, RefusesUrlsItCannotSign) {
  for (const char* url : {"no-scheme", "http:///path", "http://host:port/"}) {
    HttpRequest req{"GET", url, {}, ""};
    EXPECT_TRUE(SignV4(req, Credentials{"a", "b", "", std::nullopt, ""}, "r", "s", kWhen)) << url;
  }
}

TEST(SigV4Test, UriEncodeKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(UriEncode("aZ09-_.~ /+=%é"), "aZ09-_.~%20%2F%2B%3D%25%C3%A9");
  EXPECT_EQ(UriEncode("a/b c", false), "a/b%20c");
}

}  // namespace
}  // namespace om::aws
