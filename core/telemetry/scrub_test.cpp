/*
 * Runs a table of inputs through the scrubber: letter case, leading, repeated and trailing
 * separators, and bytes beyond ASCII.
 */
#include "core/telemetry/scrub.h"

#include <gtest/gtest.h>

namespace om::telemetry {
namespace {

TEST(ScrubMetricNameComponentTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"GetApiTraffic", "getapitraffic"},
      {"/api//hosts/", "api_hosts_"},
      {"om-docdb-control", "om_docdb_control"},
      {"--A--b", "a_b"},
      {"a.", "a_"},
      {"Ab?", "ab?"},
      {"", ""},
      {"._- /", ""},
      {"sys.GetMissedMultiticks", "sys_getmissedmultiticks"},
      {"caf\xc3\xa9 bar", "caf_bar"},  // both bytes of a multi-byte character collapse into one '_'
      {"\xc3\xa9x", "x"},
      {"a__b", "a_b"},
      {"Z9", "z9"},
  };
  for (const auto& c : cases) {
    // The result is a std::string, so this compares text with the const char*, not pointers.
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace om::telemetry
