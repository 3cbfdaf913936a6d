#include "xnet/proxy/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "xnet/proxy/tcp.h"

namespace om::proxy {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A resolver that never answers until released; it outlives the test through its shared state,
// since a lookup given up on still runs. A lookup keeps its place under the in-flight cap until its
// resolver call returns (that is the bound), so the release waits until the released lookups have
// finished: the next test starts with no slot taken, however late the scheduler runs them.
struct StalledResolver {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  StalledResolver() {
    TEST_SetLookup([g = gate](const std::string&, Family) -> Result<std::vector<LookupAddr>> {
      std::unique_lock<std::mutex> lock(g->mu);
      ++g->calls;
      g->cv.wait(lock, [&] { return g->open; });
      return {{}, Error::New("server misbehaving")};
    });
  }
  ~StalledResolver() {
    TEST_SetLookup(nullptr);
    {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->open = true;
    }
    gate->cv.notify_all();
    const auto limit = Clock::now() + 30s;
    while (TEST_LookupsInFlight() > 0 && Clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(TEST_LookupsInFlight(), 0) << "released lookups did not finish";
  }
};

TEST(LookupTest, AStalledResolverIsBoundedByTheDeadline) {
  StalledResolver resolver;
  const auto start = Clock::now();
  auto r = LookupHost("stalled.test", Family::kAny, Clock::now() + 200ms);
  EXPECT_EQ(r.err.message(), "lookup stalled.test: i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);

  // The dial limit bounds the lookup inside a dial, and so does the request's deadline.
  Context ctx;
  auto d = DialTcp(ctx, "tcp", "stalled.test:80", 200ms, 0s);
  EXPECT_EQ(d.err.message(), "dial tcp: lookup stalled.test: i/o timeout");
  ctx.deadline = Clock::now() + 200ms;
  d = DialTcp(ctx, "tcp", "stalled.test:80", 30s, 0s);
  EXPECT_EQ(d.err.message(), "dial tcp: lookup stalled.test: i/o timeout");
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(LookupTest, LookupsInFlightAreCapped) {
  StalledResolver resolver;
  // Each of these gives up at once and leaves its lookup stalled, until there are too many.
  std::string last;
  int started = 0;
  for (; started <= kMaxLookupsInFlight; ++started) {
    last = LookupHost("stalled.test", Family::kAny, Clock::now() + 1ms).err.message();
    if (last.find("i/o timeout") == std::string::npos) break;
  }
  EXPECT_LE(started, kMaxLookupsInFlight);
  EXPECT_EQ(last, "lookup stalled.test: too many lookups in flight (the resolver does not answer)");
  // Literals need no resolver.
  auto lit = LookupHost("127.0.0.1", Family::kAny, Clock::now() + 1ms);
  ASSERT_FALSE(lit.err) << lit.err.message();
  ASSERT_EQ(lit.value.size(), 1u);
  EXPECT_EQ(lit.value[0].ip.String(), "127.0.0.1");
}

TEST(LookupTest, AnswersAndFamilies) {
  TEST_SetLookup([](const std::string& host, Family) -> Result<std::vector<LookupAddr>> {
    if (host == "none.test") return {{}, {}};
    if (host == "gone.test") return {{}, Error::New("no such host")};
    return {{LookupAddr{*ParseIP("127.0.0.1"), 0}}, {}};
  });
  const Deadline soon = Clock::now() + 5s;
  EXPECT_EQ(LookupHost("gone.test", Family::kAny, soon).err.message(),
            "lookup gone.test: no such host");
  EXPECT_EQ(LookupHost("none.test", Family::kAny, soon).err.message(),
            "lookup none.test: no such host");
  EXPECT_EQ(LookupHost("::1", Family::kIPv4, soon).err.message(),
            "lookup ::1: no suitable address found");
  auto ok = LookupHost("db.test", Family::kAny, std::nullopt);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value[0].ip.String(), "127.0.0.1");
  TEST_SetLookup(nullptr);
  // The platform's resolver answers for localhost.
  auto local = LookupHost("localhost", Family::kIPv4, Clock::now() + 10s);
  ASSERT_FALSE(local.err) << local.err.message();
  EXPECT_TRUE(local.value[0].ip.IsLoopback());
}

}  // namespace
}  // namespace om::proxy
