/*
 * Pins down the text rules of replacement and cleaning with exact expected strings. JoinPath is
 * exercised through ReplacePathPart, whose rows also show that cleaning happens only when a
 * placeholder was replaced.
 */
#include "agents/sys/locking/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace om::locking {
namespace {

TEST(ReplacePathPartTest, Table) {
  struct Case {
    std::string path, placeholder, replacement, want;
  };
  // For "{R}/../../a", the replacement "b" joins to "b//../../a": the first ".." removes "b" and
  // the second stays, giving "../a". With "/run" the path is rooted, so the second is dropped,
  // giving "/a".
  const Case cases[] = {
      {"{RUNDIR}/x/../y", "{RUNDIR}", "/run", "/run/y"},
      {"{RUNDIR}/om-aggregator/ipc.gob", "{RUNDIR}", "/var/run/ombrix",
       "/var/run/ombrix/om-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/ombrix", "127.0.0.1:8034"},
      // Unchanged and uncleaned without the placeholder, or with an empty one.
      {"a//b/./../c/", "{RUNDIR}", "/run", "a//b/./../c/"},
      {"{RUNDIR}//a", "", "/run", "{RUNDIR}//a"},
      // Only the first occurrence.
      {"{R}/{R}", "{R}", "/x", "/x/{R}"},
      {"pre{R}post", "{R}", "mid", "pre/mid/post"},
      // Empty pieces are left out; all of them empty gives an empty path.
      {"{R}", "{R}", "", ""},
      {"{R}/a", "{R}", "", "/a"},
      {"{R}", "{R}", ".", "."},
      {"{R}/", "{R}", "/run/", "/run"},
      {"{R}/../../a", "{R}", "b", "../a"},
      {"{R}/../../a", "{R}", "/run", "/a"},
      {"unix://{R}/ipc", "{R}", "/run", "unix:/run/ipc"},
      // Backslashes are ordinary characters.
      {"{R}\\a", "{R}", "C:\\x", "C:\\x/\\a"},
  };
  // All rows share this one check, so the inputs are printed to tell which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(ReplacePathPart(c.path, c.placeholder, c.replacement), c.want)
        << c.path << " " << c.placeholder << " " << c.replacement;
  }
}

// An entry without the placeholder keeps its place in the list, unchanged.
TEST(ReplacePathPartTest, SliceKeepsOrder) {
  const std::vector<std::string> in = {"{RUNDIR}/om-aggregator/ipc.gob", "127.0.0.1:8034",
                                       "{RUNDIR}"};
  EXPECT_THAT(ReplacePathPartSlice(in, "{RUNDIR}", "/var/run/ombrix"),
              ::testing::ElementsAre("/var/run/ombrix/om-aggregator/ipc.gob", "127.0.0.1:8034",
                                     "/var/run/ombrix"));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{RUNDIR}", "/run").empty());
}

// In "../../a/.." the last ".." removes only "a", since a kept ".." is never removed by a later
// one.
TEST(CleanPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},      {"//a//b//", "/a/b"},   {"./a/./b/.", "a/b"},
      {"a/../..", ".."}, {"/../a", "/a"}, {"a/b/../../..", ".."}, {"../../a/..", "../.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace om::locking
