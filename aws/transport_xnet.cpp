#include "aws/transport.h"
#include "xnet/transport.h"

namespace om::aws {

Transport XnetTransport() { return &xnet::Do; }

}  // namespace om::aws
