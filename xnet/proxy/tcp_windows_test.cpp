// The keep-alive times Windows is given: the socket option takes milliseconds, and no option
// reads them back (SO_KEEPALIVE only says keep-alive is on), so the computed value is checked.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "xnet/proxy/conn.h"

namespace om::proxy::internal {
ULONG KeepAliveMillis(Duration period);
}  // namespace om::proxy::internal

namespace om::proxy {
namespace {

using namespace std::chrono_literals;

TEST(TcpWindowsTest, KeepAliveIsKeptToTheMillisecond) {
  const struct {
    Duration period;
    ULONG want;
  } cases[] = {
      {22500ms, 22500},               // three quarters of the agent's 30-second dial limit
      {30s, 30000},     {1500us, 2},  // a part of a millisecond counts as a whole one
      {1ns, 1},         {0s, 15000},  // none given: 15 s
      {-1s, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period.count());
    EXPECT_EQ(internal::KeepAliveMillis(c.period), c.want);
  }
}

}  // namespace
}  // namespace om::proxy
