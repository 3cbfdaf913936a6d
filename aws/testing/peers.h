// For the AWS layer's tests: the Python peers on loopback (moto's server, the metadata stand-in,
// botocore as the reference of signatures, credentials and settings).
#pragma once

#include <memory>
#include <string>

#include "core/errors/error.h"

namespace om::aws::testing {

// The directory of the test scripts and the Python interpreter (set by the build).
std::string TestdataDir();
std::string Python();

// The Python peers. On Linux the test starts them itself; a Windows build runs under wine, whose
// processes cannot start a Linux program and wait for it, so there the tree's test runner
// (test/windows/wine_peers.py) starts them on Linux before the test program and passes their
// addresses in the environment (OM_PEER_*).

// The base URL ("http://127.0.0.1:port") of the metadata stand-in (testdata/metadata_standin.py),
// one for the whole test program.
Result<std::string> MetadataStandinUrl();

// botocore's signatures for a JSON list of cases: the output of testdata/botocore_sign.py.
Result<std::string> BotocoreSign(const std::string& cases_json);

// The credentials botocore resolves for a JSON list of environments: the output of
// testdata/botocore_credentials.py. Linux only: under wine botocore is not at hand.
Result<std::string> BotocoreCredentials(const std::string& cases_json);
// What botocore makes of a JSON list of settings cases: the output of
// testdata/botocore_settings.py. Linux only: under wine these fail with kBotocoreOnLinuxOnly.
Result<std::string> BotocoreSettings(const std::string& cases_json);
inline constexpr char kBotocoreOnLinuxOnly[] = "botocore is run on Linux only";
// botocore's adaptive-mode rate limiter driven by a JSON list of events: the output of
// testdata/botocore_rate_limiter.py. Linux only, as above.
Result<std::string> BotocoreRateLimiter(const std::string& events_json);

// moto's server, seeded by testdata/moto_seed.py (its JSON output in `seed`); the server stops
// when the last copy of `keep` goes.
struct MotoPeer {
  std::string endpoint;
  std::string seed;
  std::shared_ptr<void> keep;
};
Result<MotoPeer> StartMoto();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace om::aws::testing
