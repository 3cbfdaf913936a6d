/*
 * Checks the flattening of a sample into a vector that already holds an entry.
 */
#include "core/telemetry/sample.h"

#include <gtest/gtest.h>

namespace om::telemetry {
namespace {

TEST(SampleTest, AppendObservationsCopiesHostAndTimestampIntoEveryPoint) {
  Sample s{42, 1700000000, {}};
  s.Put("a.b", 3, kCounter);
  s.Put("a.c", 0.5, kGauge);
  s.Put("a.b", 4, kDistribution);  // replaces the earlier point of that name

  // Host 7 and time 1 differ from the sample's, so a mix-up would show.
  std::vector<Observation> out{Observation{7, "keep", 1, kCounter, 1, 0}};
  AppendObservations(s, out);
  // The two puts under a.b leave one point, so 1 kept entry + 2 points = 3.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Name, "keep");  // existing content is kept
  EXPECT_EQ(out[1].Host, 42u);
  EXPECT_EQ(out[1].Name, "a.b");
  EXPECT_EQ(out[1].Value, 4);
  EXPECT_EQ(out[1].Type, kDistribution);
  EXPECT_EQ(out[1].Timestamp, 1700000000u);
  EXPECT_EQ(out[1].Rate, 0);
  EXPECT_EQ(out[2].Name, "a.c");
  EXPECT_EQ(out[2].Host, 42u);
  EXPECT_EQ(out[2].Timestamp, 1700000000u);
}

}  // namespace
}  // namespace om::telemetry
