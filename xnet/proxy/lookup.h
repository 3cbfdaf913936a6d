// Name lookups bounded by a deadline. The platform's resolver call blocks with no way to cancel it
// and a stalled DNS server holds it for as long as the resolver's own retries last, so each lookup
// runs on a thread of its own and the dialing thread waits no longer than its deadline. A lookup
// given up on finishes in the background and its answer is dropped. Address literals need no
// lookup and no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "xnet/proxy/addr.h"
#include "xnet/proxy/conn.h"

namespace om::proxy {

enum class Family { kAny, kIPv4, kIPv6 };

// One address of a host, in the order the resolver gave it.
struct LookupAddr {
  IP ip;
  uint32_t zone = 0;  // IPv6 scope (interface index), 0 when none
};

// Lookups under way at once, given up on or not, beyond which a new one fails at once instead of
// starting another thread: a resolver that stalls for good cannot pile up threads without end.
inline constexpr int kMaxLookupsInFlight = 16;

// The addresses of `host` for the family, waiting no longer than `deadline` (none: as long as the
// resolver takes). Errors read "lookup HOST: i/o timeout" when the deadline passed,
// "lookup HOST: no such host", or the resolver's text.
Result<std::vector<LookupAddr>> LookupHost(const std::string& host, Family family,
                                           Deadline deadline);

// The platform's blocking resolver call (through the socket seam): the addresses of `host`, or its
// error text ("no such host", or the resolver's message in lower case) as the error.
Result<std::vector<LookupAddr>> PlatformLookup(const std::string& host, Family family);

// Test-only: replaces the resolver call behind LookupHost (null restores the platform's).
using LookupFunc = std::function<Result<std::vector<LookupAddr>>(const std::string&, Family)>;
void TEST_SetLookup(LookupFunc f);
// Test-only: the lookups counted against kMaxLookupsInFlight now.
int TEST_LookupsInFlight();

}  // namespace om::proxy
