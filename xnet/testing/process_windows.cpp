// Outside programs on Windows: the programs the tests start (openssl, the proxies) are the build
// machine's Linux programs, which a Windows process under wine cannot start and wait for. No
// program is started; Process is never running and Run fails, and the cases that need one are
// left out of the Windows suites.
#include "xnet/testing/peers.h"

namespace om::xnet::testing {

Process::Process(std::vector<std::string>, const std::string&) {}

Process::~Process() = default;

void Process::Stop() {}

int Process::Wait() { return -1; }

bool Run(const std::vector<std::string>&) { return false; }

}  // namespace om::xnet::testing
