// Where the peers' scripts are, and the loopback port helper, the same on every platform.
#include "aws/testing/peers.h"

#include "xnet/testing/peers.h"

namespace om::aws::testing {

std::string TestdataDir() { return OM_AWS_TESTDATA_DIR; }
std::string Python() { return OM_PYTHON3; }

int FreePort() { return xnet::testing::FreePort(); }

}  // namespace om::aws::testing
