// Children on Windows: the programs the tests start (openssl, the proxies, the Python peers) are
// the build machine's Linux programs, which a Windows process under wine cannot start and wait
// for. No program is started.
#include "xnet/testing/process.h"

namespace om::xnet::testing {

Error Process::Start(const std::vector<std::string>& argv, const ProcessOptions&) {
  return Error::New("cannot start " + (argv.empty() ? std::string("a program") : argv[0]) +
                    ": a Windows test program under wine starts no Linux program");
}

Result<std::string> Process::ReadLine(std::chrono::milliseconds) {
  return {{}, Error::New("no child")};
}

int Process::Wait() { return -1; }

void Process::Stop() {}

}  // namespace om::xnet::testing
