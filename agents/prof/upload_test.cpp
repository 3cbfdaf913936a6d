// The profile task against the stand-in service: every type reaches the agent's profile resource
// as one Base64 JSON string.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/prof/profile.h"
#include "agents/prof/testing/profile_tools.h"
#include "api-client/client.h"
#include "core/chan/queue.h"
#include "log/testing/log_capture.h"
#include "test/standin/standin_process.h"

namespace om::prof {
namespace {

using log::testing::LogCapture;
using nlohmann::json;

// Encodes independently of the code under test, so that the expected payload does not come from
// the uploader itself. Empty input gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as `i + 2 < size` because `size - 2` would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t stop bytes from 0x80 up from being sign-extended over their neighbours.
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One byte left over gives two characters and two pads: "a" is 0x61, whose bits split into 24
  // and 16, hence "YQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint8_t(bytes[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over give three characters and one pad: "hi" splits into 26, 6 and 36, hence
    // "aGk=".
    const uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Profiles each type once, keeps the raw bytes handed to the uploader, and then compares them with
// what the service stored and with the requests it received.
TEST(ProfileUploadTest, EachTypeReachesTheAgentsProfileResource) {
  standin::Options opts;
  opts.token = "prof-token";
  opts.seed = standin::ExampleSeed();
  auto started = standin::Process::Start(opts);
  ASSERT_FALSE(started.err) << started.err.message();
  std::unique_ptr<standin::Process> service = std::move(started.value);
  // The base URL outlives this client, so it is set back to the default once the uploads are over.
  api::SetBaseURL(service->BaseURL());
  auto client = api::Client::NewClient("prof-token");
  LogCapture::Scope log;

  const std::vector<std::string> types = {"cpu",   "heap",   "block",
                                          "mutex", "thread", "threadcreate"};
  std::vector<std::string> sent;
  for (const std::string& type : types) {
    SCOPED_TRACE(type);
    chan::Signal stop;
    const Uploader service_upload = ServiceUploader(*client, 200, "om-docdb-control");
    // The upload's own result is kept apart, because RunProfiling is expected to return ErrStopped
    // even when the upload succeeded.
    Error upload_err;
    const Error err = RunProfiling(
        type + "/100ms",
        [&](const std::string& t, const std::string& bytes) {
          sent.push_back(bytes);
          upload_err = service_upload(t, bytes);
          // Stopping from inside the first upload limits each type to one profile, which the size
          // checks below rely on.
          stop.Fire();
          return upload_err;
        },
        &stop);
    EXPECT_TRUE(err.Is(ErrStopped())) << err.message();
    EXPECT_FALSE(upload_err) << upload_err.message();
  }
  api::SetBaseURL(api::kDefaultBaseURL);

  auto state = service->Control("GET", "/state");
  ASSERT_FALSE(state.err) << state.err.message();
  auto received = service->Control("GET", "/received");
  ASSERT_FALSE(received.err) << received.err.message();
  std::vector<json> posts;
  for (const json& r : received.value) {
    // Other requests may be among those received; only the profile posts are compared.
    if (r["resource"].get<std::string>().find("/profiles/") != std::string::npos)
      posts.push_back(r);
  }
  const json& profiles = state.value["profiles"];
  // These have to be fatal: the loop below indexes all three lists by the position of the type, so
  // they must be equally long and in upload order.
  ASSERT_EQ(profiles.size(), types.size()) << profiles.dump();
  ASSERT_EQ(posts.size(), types.size());
  ASSERT_EQ(sent.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_EQ(profiles[i]["host"], 200);
    EXPECT_EQ(profiles[i]["agent"], "om-docdb-control");
    EXPECT_EQ(profiles[i]["type"], types[i]);
    EXPECT_EQ(profiles[i]["gzip"], true);
    // The size is that of the bytes before Base64, while the posted JSON is the encoded string.
    EXPECT_EQ(profiles[i]["size"], sent[i].size());
    EXPECT_EQ(posts[i]["method"], "POST");
    EXPECT_EQ(posts[i]["resource"], "/hosts/200/agents/om-docdb-control/profiles/" + types[i]);
    EXPECT_EQ(posts[i]["json"], Base64(sent[i]));
  }
  const auto messages = log->Messages();
  for (const std::string& type : types) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), "[INFO] sent " + type + " profile"),
              messages.end())
        << type;
  }
}

}  // namespace
}  // namespace om::prof
