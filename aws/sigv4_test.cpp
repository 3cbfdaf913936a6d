/*
 * Checks the request signer against outside references: botocore through a helper, the RFC 4231
 * vectors and OpenSSL's own HMAC. A table of requests goes to the helper as one JSON array, and
 * its answers are matched to the table by position. The other tests compare the signer with
 * itself, by signing one request twice or by changing one signing input at a time, and pin down
 * refused URLs and percent-encoding. Signing times are kWhen or a fixed offset from it, so the
 * signatures do not depend on when the tests run.
 */
#include "aws/sigv4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "aws/testing/peers.h"

namespace om::aws {
namespace {

using namespace std::chrono;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// One request to sign. The headers are those present before signing, as ordered pairs; an empty
// token stands for credentials without a session token.
struct SignCase {
  std::string name;
  std::string method;
  std::string url;
  HeaderFields headers;
  std::string body;
  std::string token;
  std::string region;
  std::string service;
};

// 10:30:05 UTC, which FormatAmzDate writes as 20240115T103005Z. Only the day part, 20240115,
// enters the credential scope and the signing key.
const TimePoint kWhen = sys_days{2024y / January / 15} + 10h + 30min + 5s;
constexpr char kAccessKey[] = "AKIDEXAMPLE";
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// The case name reaches the failure output only; it is not sent to botocore.
std::vector<SignCase> Cases() {
  const HeaderFields form = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  // Already form-encoded, with %3A for the colons of the ARN. The body is hashed as these bytes,
  // so both signers must receive the same text.
  const std::string describe =
      "Action=DescribeDBClusters&Version=2014-10-31&DBClusterIdentifier=arn%3Aaws%3Ards%3Aus-east-"
      "1%3A123456789012%3Acluster%3Amy-cluster";
  // The later cases aim at canonicalization. The path holds escapes, an empty segment and "." and
  // ".." segments. The query has names out of order, a repeated name with its values out of order
  // (a=2 before a=1), a name without "=" and escaped UTF-8. The messy header has outer spaces,
  // runs of spaces and a tab, next to a User-Agent that must stay unsigned. The last two differ in
  // the port: 443 is the default for https and drops out of the signed host, while 8080 on http
  // stays.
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

// Sends the whole table in a single helper call, then signs each case here and compares the
// canonical request and the headers that signing sets.
TEST(SigV4Test, MatchesBotocore) {
  auto cases = Cases();
  nlohmann::json input = nlohmann::json::array();
  for (const auto& c : cases) {
    nlohmann::json headers = nlohmann::json::array();
    // The target is a JSON array, so the braces append a two-element array [name, value], which
    // keeps the order of the headers.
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
  // The loop below reads expected[i], so a short answer has to stop the test here.
  ASSERT_EQ(expected.size(), cases.size());

  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    xnet::Request req{c.method, c.url, {}, c.body};
    // The headers must be in place before SignV4, which signs what it finds at the time of the
    // call.
    for (const auto& [k, v] : c.headers) req.headers.Add(k, v);
    Credentials creds{kAccessKey, kSecret, c.token, std::nullopt, "test"};
    ASSERT_FALSE(SignV4(req, creds, c.region, c.service, kWhen));
    // Canonicalize needs the X-Amz-Date and token headers on the request, so it can only run after
    // SignV4.
    auto canon = Canonicalize(req);
    ASSERT_FALSE(canon.err);
    // Compared ahead of the signature because a difference here shows the text that differs, while
    // two unequal signatures tell nothing about the cause.
    EXPECT_EQ(canon.value.request, expected[i]["canonical_request"].get<std::string>());
    EXPECT_EQ(req.headers.Get("Authorization"), expected[i]["authorization"].get<std::string>());
    EXPECT_EQ(req.headers.Get("X-Amz-Date"), expected[i]["x-amz-date"].get<std::string>());
    // For a case without a token both sides must be empty. The helper has to send a string even
    // then, since get<std::string>() throws on a JSON null.
    EXPECT_EQ(req.headers.Get("X-Amz-Security-Token"),
              expected[i]["x-amz-security-token"].get<std::string>());
  }
}

// Signs the same request again one second later. The headers set by the first call must be
// replaced, not added to, and must not leak into the second signature.
TEST(SigV4Test, SigningAgainReplacesTheEarlierSignature) {
  xnet::Request req{"POST", "https://rds.us-east-1.amazonaws.com/", {}, "Action=X"};
  Credentials creds{kAccessKey, kSecret, "tok", std::nullopt, "test"};
  ASSERT_FALSE(SignV4(req, creds, "us-east-1", "rds", kWhen));
  ASSERT_FALSE(SignV4(req, creds, "us-east-1", "rds", kWhen + 1s));
  int auth = 0, date = 0, token = 0;
  for (const auto& [k, v] : req.headers.Fields()) {
    // Each comparison adds 0 or 1. The names are compared with their case, so a header stored in
    // another spelling counts 0 and fails the check for exactly one.
    auth += k == "Authorization";
    date += k == "X-Amz-Date";
    token += k == "X-Amz-Security-Token";
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ(date, 1);
  EXPECT_EQ(token, 1);
  EXPECT_EQ(req.headers.Get("X-Amz-Date"), "20240115T103006Z");
  // Signed names are sorted, so a leftover Authorization header would put "authorization" ahead of
  // "host" and break this match.
  EXPECT_NE(req.headers.Get("Authorization")
                .find("SignedHeaders=host;x-amz-date;"
                      "x-amz-security-token"),
            std::string::npos);
}

// One URL has no scheme, one an empty host and one a port that is not a number. The credentials
// are filled in, so the URL is the only reason to fail.
TEST(SigV4Test, RefusesUrlsItCannotSign) {
  for (const char* url : {"no-scheme", "http:///path", "http://host:port/"}) {
    xnet::Request req{"GET", url, {}, ""};
    EXPECT_TRUE(SignV4(req, Credentials{"a", "b", "", std::nullopt, ""}, "r", "s", kWhen)) << url;
  }
}

// Writes the high half of each byte first: 0xC3 gives "c" (12) and then "3". The loop variable is
// unsigned because a negative char would index outside the digits.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(SigV4Test, HmacSha256MatchesRfc4231AndOpenSsl) {
  // RFC 4231 cases 2 (a key shorter than the block) and 6 (a key longer than the block, hashed
  // first).
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Every key length around the 64-byte block, against OpenSSL's own HMAC.
  const std::string data =
      "AWS4-HMAC-SHA256\n20240115T103005Z\n20240115/us-east-1/rds/aws4_request";
  // Runs from the empty key past two full blocks (128 bytes), so 63, 64 and 65 are all tried.
  for (std::size_t n = 0; n <= 130; ++n) {
    std::string key;
    // The sum is cut to one byte, so keys also hold values above 0x7F and zero bytes. With n = 130
    // and i = 20 it is 270, stored as 14.
    for (std::size_t i = 0; i < n; ++i) key += static_cast<char>(i * 7 + n);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    // HMAC sets len to the digest size, 32 here; the rest of the larger buffer is left out of the
    // comparison.
    EXPECT_EQ(HmacSha256(key, data), std::string(reinterpret_cast<const char*>(md), len)) << n;
  }
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(SigV4Test, TheSigningKeyFollowsTheSecretDayRegionAndService) {
  // Each input changed alone, right after signing with the first inputs (whose key is then kept),
  // signs as it does right after inputs that differ in every part, where no kept key can serve.
  struct Inputs {
    std::string secret;
    TimePoint when;
    std::string region;
    std::string service;
  };
  // Builds a new request on each call, so no header of an earlier signature is present. The URL
  // stays the same while the region and service vary, as these enter the scope and the key but not
  // the canonical request.
  auto signature = [](const Inputs& in) {
    xnet::Request req{
        "GET", "https://rds.us-east-1.amazonaws.com/?Action=DescribeDBClusters", {}, ""};
    Credentials creds;
    creds.AccessKeyID = "AKID";
    creds.SecretAccessKey = in.secret;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_FALSE(SignV4(req, creds, in.region, in.service, in.when));
    return req.headers.Get("Authorization");
  };
  auto fresh = [&](const Inputs& in) {
    signature(Inputs{"secret-z", kWhen + days(5), "ap-south-1", "sts"});
    return signature(in);
  };
  const Inputs first{"secret-a", kWhen, "us-east-1", "rds"};
  // Each entry differs from the first inputs in one field. One day more moves the scope from
  // 20240115 to 20240116.
  for (const Inputs& other : {Inputs{"secret-b", kWhen, "us-east-1", "rds"},
                              Inputs{"secret-a", kWhen + days(1), "us-east-1", "rds"},
                              Inputs{"secret-a", kWhen, "eu-west-1", "rds"},
                              Inputs{"secret-a", kWhen, "us-east-1", "ssm"}}) {
    const std::string expected = fresh(other);
    EXPECT_EQ(signature(first), fresh(first));
    // Leaves the first inputs as the last ones signed. If a key were kept by secret and day alone,
    // the entry with another region would then sign with the wrong key and differ from expected.
    signature(first);
    EXPECT_EQ(signature(other), expected)
        << other.secret << " " << other.region << " " << other.service;
  }
}

TEST(SigV4Test, UriEncodeKeepsOnlyUnreservedBytes) {
  // A space becomes %20 and not "+", "%" itself is escaped, so text that is already encoded gets
  // encoded again, and é becomes two escapes, one for each of its UTF-8 bytes.
  EXPECT_EQ(UriEncode("aZ09-_.~ /+=%é"), "aZ09-_.~%20%2F%2B%3D%25%C3%A9");
  EXPECT_EQ(UriEncode("a/b c", false), "a/b%20c");
}

}  // namespace
}  // namespace om::aws
