// The Python peers under wine: started on Linux by test/windows/wine_peers.py before the test
// program, which finds them in the environment.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "aws/testing/peers.h"
#include "aws/transport.h"
#include "xnet/http.h"

namespace om::aws::testing {
namespace {

Result<std::string> FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return {{},
            Error::New(std::string(name) +
                       " is not set: run the test program through test/windows/wine_peers.py")};
  }
  return {value, {}};
}

}  // namespace

Result<std::string> MetadataStandinUrl() { return FromEnvironment("OM_PEER_METADATA_URL"); }

Result<std::string> BotocoreSign(const std::string& cases_json) {
  auto url = FromEnvironment("OM_PEER_SIGNER_URL");
  if (url.err) return url;
  xnet::Request req{"POST", url.value, {}, cases_json};
  req.headers.Set("Content-Type", "application/json");
  auto reply = XnetTransport()(req, std::chrono::minutes(3));
  if (reply.err) return {{}, reply.err};
  if (reply.value.status_code != 200) {
    return {reply.value.body,
            Error::New("the signer answered " + std::to_string(reply.value.status_code))};
  }
  return {reply.value.body, {}};
}

Result<std::string> BotocoreCredentials(const std::string&) {
  return {{}, Error::New(kBotocoreOnLinuxOnly)};
}

// botocore would have to run as a peer of its own; the resolution it is compared with is the same
// portable code on both platforms.
Result<std::string> BotocoreSettings(const std::string&) {
  return {{}, Error::New(kBotocoreOnLinuxOnly)};
}

Result<std::string> BotocoreRateLimiter(const std::string&) {
  return {{}, Error::New(kBotocoreOnLinuxOnly)};
}

Result<MotoPeer> StartMoto() {
  auto url = FromEnvironment("OM_PEER_MOTO_URL");
  if (url.err) return {{}, url.err};
  auto seed_path = FromEnvironment("OM_PEER_MOTO_SEED");
  if (seed_path.err) return {{}, seed_path.err};
  std::ifstream in(seed_path.value, std::ios::binary);
  if (!in) return {{}, Error::New("cannot read " + seed_path.value)};
  std::ostringstream seed;
  seed << in.rdbuf();
  return {MotoPeer{url.value, seed.str(), nullptr}, {}};
}

}  // namespace om::aws::testing
