// The Python peers on Linux: child processes of the test program, stopped when their owner goes.
#include <chrono>
#include <mutex>

#include "aws/testing/peers.h"
#include "xnet/testing/peers.h"
#include "xnet/testing/process.h"

namespace om::aws::testing {

using xnet::testing::Process;
using xnet::testing::RunCapture;

namespace {

// The output of a script of testdata/ run on a JSON file of the given name and content.
Result<std::string> RunScript(const std::string& script, const std::string& file_name,
                              const std::string& json) {
  // A local, so it is destroyed only after RunCapture's result has been made, and the script can
  // read the file for its whole run.
  xnet::testing::TempDir dir;
  dir.Write(file_name, json);
  return RunCapture({Python(), TestdataDir() + "/" + script, dir.File(file_name)});
}

}  // namespace

Result<std::string> MetadataStandinUrl() {
  // Started once and stopped when the program ends.
  static std::mutex mu;
  // Static like `url`, so the process lasts beyond the call and later callers get an address that
  // is still served.
  static Process standin;
  static Result<std::string> url{{}, Error::New("not started")};
  std::lock_guard<std::mutex> lock(mu);
  if (url.err) {
    if (Error err = standin.Start({Python(), TestdataDir() + "/metadata_standin.py"}, {})) {
      return {{}, err};
    }
    auto port = standin.ReadLine(std::chrono::seconds(30));
    if (port.err) return {{}, port.err};
    url = {"http://127.0.0.1:" + port.value, {}};
  }
  return url;
}

Result<std::string> BotocoreSign(const std::string& cases_json) {
  return RunScript("botocore_sign.py", "cases.json", cases_json);
}

Result<std::string> BotocoreCredentials(const std::string& cases_json) {
  return RunScript("botocore_credentials.py", "cases.json", cases_json);
}

Result<std::string> BotocoreSettings(const std::string& cases_json) {
  return RunScript("botocore_settings.py", "cases.json", cases_json);
}

Result<std::string> BotocoreRateLimiter(const std::string& events_json) {
  return RunScript("botocore_rate_limiter.py", "events.json", events_json);
}

Result<MotoPeer> StartMoto() {
  auto server = std::make_shared<Process>();
  const int port = FreePort();
  // The peer holds the process through `keep`, so the server runs on after this function returns,
  // while a failure below releases the last reference to it.
  MotoPeer moto{"http://127.0.0.1:" + std::to_string(port), "", server};
  xnet::testing::ProcessOptions opts;
  opts.env = {{"INITIAL_NO_AUTH_ACTION_COUNT", "3"}};
  opts.discard_stderr = true;
  if (Error err = server->Start(
          {Python(), "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port)}, opts)) {
    return {{}, err};
  }
  // Must come before the seeding, which is given this endpoint and needs a server that already
  // accepts connections.
  if (!xnet::testing::WaitForPort(port, std::chrono::minutes(2))) {
    return {{}, Error::New("moto's server did not start")};
  }
  // The script's whole standard output becomes `seed`; a failed seeding fails the start.
  auto seed = RunCapture({Python(), TestdataDir() + "/moto_seed.py", moto.endpoint});
  if (seed.err) return {{}, seed.err};
  moto.seed = seed.value;
  return {moto, {}};
}

}  // namespace om::aws::testing
