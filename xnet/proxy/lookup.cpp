#include "xnet/proxy/lookup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/errors/os_error.h"
#include "core/sock/socket.h"
#include "core/sync/detached_thread.h"
#include "core/sync/mutex.h"

namespace om::proxy {
namespace {

std::atomic<int> in_flight{0};

Mutex lookup_mu;
LookupFunc& TestLookup() REQUIRES(lookup_mu) {
  static LookupFunc* f = new LookupFunc();
  return *f;
}

// What the lookup thread and the waiting thread share; whichever lets go last frees it.
struct Pending {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  Result<std::vector<LookupAddr>> result GUARDED_BY(mu);
};

}  // namespace

Result<std::vector<LookupAddr>> PlatformLookup(const std::string& host, Family family) {
  std::optional<sock::Family> want;
  if (family == Family::kIPv4) want = sock::Family::kIPv4;
  if (family == Family::kIPv6) want = sock::Family::kIPv6;
  auto [addrs, err] = sock::Lookup(host, "", want, sock::Kind::kStream);
  // In the lower-case wording of the dial errors around it.
  if (err) return {{}, Error::New(LowerInitial(err.message()))};
  std::vector<LookupAddr> out;
  out.reserve(addrs.size());
  for (const sock::Address& a : addrs) out.push_back(LookupAddr{IP{a.ip}, a.zone});
  return {std::move(out), {}};
}

void TEST_SetLookup(LookupFunc f) {
  MutexLock lock(&lookup_mu);
  TestLookup() = std::move(f);
}

int TEST_LookupsInFlight() { return in_flight.load(); }

Result<std::vector<LookupAddr>> LookupHost(const std::string& host, Family family,
                                           Deadline deadline) {
  const std::string prefix = "lookup " + host + ": ";
  if (auto ip = ParseIP(host)) {
    const bool fits = family == Family::kAny || (family == Family::kIPv4) == ip->Is4();
    if (!fits) return {{}, Error::New(prefix + "no suitable address found")};
    return {{LookupAddr{*ip, 0}}, {}};
  }
  LookupFunc lookup;
  {
    MutexLock lock(&lookup_mu);
    lookup = TestLookup();
  }
  if (!lookup) lookup = PlatformLookup;

  if (deadline && Clock::now() >= *deadline) {
    return {{}, ErrDeadlineExceeded().Wrap(prefix)};
  }
  if (in_flight.fetch_add(1) >= kMaxLookupsInFlight) {
    in_flight.fetch_sub(1);
    return {{}, Error::New(prefix + "too many lookups in flight (the resolver does not answer)")};
  }
  auto pending = std::make_shared<Pending>();
  try {
    StartDetachedThread([pending, lookup, host, family] {
      auto r = lookup(host, family);
      {
        MutexLock lock(&pending->mu);
        pending->result = std::move(r);
        pending->done = true;
      }
      pending->cv.notify_all();
      in_flight.fetch_sub(1);
    });
  } catch (const std::system_error& e) {
    in_flight.fetch_sub(1);
    return {{}, Error::New(prefix + "cannot start the lookup: " + e.what())};
  }

  MutexLock lock(&pending->mu);
  const auto done = [&]() REQUIRES(pending->mu) { return pending->done; };
  if (deadline) {
    if (!lock.WaitUntil(pending->cv, *deadline, done)) {
      return {{}, ErrDeadlineExceeded().Wrap(prefix)};
    }
  } else {
    lock.Wait(pending->cv, done);
  }
  if (pending->result.err) return {{}, pending->result.err.Wrap(prefix)};
  if (pending->result.value.empty()) return {{}, Error::New(prefix + "no such host")};
  return std::move(pending->result);
}

}  // namespace om::proxy
