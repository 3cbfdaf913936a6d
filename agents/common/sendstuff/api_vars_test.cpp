/*
 * Drives ApiVariablesReporter through a real API client whose transport is replaced by a fake, so
 * the HTTP request it builds is checked without a network.
 */
#include "agents/common/sendstuff/api_vars.h"

#include <gtest/gtest.h>

#include "api-client/fake_transport.h"

namespace om::sendstuff {
namespace {

TEST(ApiVariablesReporterTest, PutsTheBatchOnTheHostsVariables) {
  api::SetBaseURL("http://svc.test/api");
  auto client = api::Client::NewClient("tok");
  api::FakeTransport fake;
  client->SetTransport(fake.Func());
  ApiVariablesReporter reporter(client->Hosts);

  auto [resp, err] = reporter.ReportVariables(7, {{"docdb.port", "27017"}});
  EXPECT_FALSE(err);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->http.status_code, 200);
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.method, "PUT");
  EXPECT_EQ(calls[0].request.url, "http://svc.test/api/v2/hosts/7/variables");
  EXPECT_EQ(calls[0].BodyText(), R"({"docdb.port":"27017"})");
  // The base URL is set outside the client, so the default is put back for tests that run later in
  // this process.
  api::SetBaseURL(api::kDefaultBaseURL);
}

}  // namespace
}  // namespace om::sendstuff
