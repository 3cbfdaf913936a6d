/*
 * Checks how the flags of a Config are rendered as a text listing, as a table of current values
 * and as JSON. All but the last test build a Tool, which collects console output in a string, then
 * register flags, hide, mark or mask some, print, and compare the string. Output accumulates
 * there, so a test that prints twice clears it in between.
 */
#include "config/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace om::config {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps a Config together with the string its console writes to. The callback captures this, so a
// Tool has to stay at the address where it was built for as long as c may print.
struct Tool {
  Config c;
  std::string out;
  Tool(const std::string& synopsis) {
    c.Name = "tool";
    c.Version = "0.1";
    c.Synopsis = synopsis;
    c.BuildVersion = "# Built x";
    c.SetConsole({[this](std::string_view t) { out += t; }, [](int) {}});
    c.SetEnviron({});
    c.Init();
  }
};

TEST(UsageTest, TextListing) {
  Tool t("a small tool");
  auto& fs = *t.c.FlagSet;
  fs.Int("count", 3, "How many <n> & more");
  fs.String("token", "", "The token");
  fs.String("exactly-thirty-bytes-opt", "", "Head of 30 bytes");
  fs.String("thirty-one-byte-head-opt1", "", "Head of 31 bytes");
  fs.String("a-name-longer-than-27-columns", "some default", "Long");
  fs.Bool("secret-knob", false, "Hidden knob");
  fs.String("greeting", "say \"hi\"\t", "Greeting");
  t.c.Hide({"secret-knob"});
  t.c.MarkSensitive({"token"});
  // Moves count from its default 3 to 5, so the two parts of the listing can be told apart: the
  // upper one shows defaults, the lower one current values.
  ASSERT_FALSE(t.c.Parse({"--count=5", "--token=abc"}));

  t.c.Usage(false);
  // Flags come out sorted by name, not in order of registration. A head of up to 30 bytes shares
  // its line with the description: two spaces, a dash, 24 name bytes and ="" make exactly 30,
  // while one more name byte moves the description to the next line. The lower table instead keeps
  // an overlong name and its value on one line.
  EXPECT_EQ(t.out, R"(tool is a small tool

  -a-name-longer-than-27-columns="some default"
                               Long
  -config-file=""              Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -count="3"                   How many <n> & more
  -exactly-thirty-bytes-opt="" Head of 30 bytes
  -greeting="say \"hi\"\t"     Greeting
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -thirty-one-byte-head-opt1=""
                               Head of 31 bytes
  -token=""                    The token
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -a-name-longer-than-27-columns "some default"
  -config-file                 ""
  -config-file-strict          "true"
  -count                       "5"
  -exactly-thirty-bytes-opt    ""
  -greeting                    "say \"hi\"\t"
  -help                        "false"
  -help-json                   "false"
  -parameter-store-prefix      ""
  -thirty-one-byte-head-opt1   ""
  -token                       "<sensitive>"
  -version                     "false"
)");

  t.out.clear();
  t.c.Usage(true);
  // With true, hidden flags join at their sorted places, so build-version stands right before
  // config-file.
  EXPECT_THAT(t.out, HasSubstr("\n  -build-version=\"false\"       Show build version and exit\n"
                               "  -config-file=\"\""));
  EXPECT_THAT(t.out, HasSubstr("\n  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(t.out, HasSubstr("\n  -secret-knob=\"false\"         Hidden knob\n"));
  EXPECT_THAT(t.out, HasSubstr("\n  -h                           \"false\"\n"));
  EXPECT_THAT(t.out, HasSubstr("\n  -secret-knob                 \"false\"\n"));
  EXPECT_THAT(t.out, HasSubstr("\n  -token                       \"<sensitive>\"\n"));
}

TEST(UsageTest, MaskedValuesAreListedThroughTheirMask) {
  Tool t("a small tool");
  t.c.FlagSet->String("proxy", "", "The proxy");
  t.c.FlagSet->String("plain", "", "Plain text");
  // This mask shows only the length, so the 13-byte proxy value is listed as <13>.
  t.c.MaskValue("proxy", [](std::string_view v) { return "<" + std::to_string(v.size()) + ">"; });
  ASSERT_FALSE(t.c.Parse({"--proxy=http://u:pw@h", "--plain=pw"}));

  t.c.Usage(false);
  EXPECT_THAT(t.out, HasSubstr("\n  -proxy                       \"<13>\"\n"));
  EXPECT_THAT(t.out, HasSubstr("\n  -plain                       \"pw\"\n"));
  EXPECT_THAT(t.out, Not(HasSubstr("u:pw@")));
  // ShownValue masks the text it is handed rather than the flag's current value.
  EXPECT_EQ(t.c.ShownValue("proxy", "abc"), "<3>");
  EXPECT_EQ(t.c.ShownValue("plain", "abc"), "abc");
  // The value itself is kept for the program.
  EXPECT_EQ(t.c.CurrentConfig().at("proxy").Value, "http://u:pw@h");
}

TEST(UsageTest, JsonDescription) {
  Tool t("");
  t.c.FlagSet->Int("count", 3, "How many <n> & more\u2028");
  t.c.FlagSet->Bool("secret-knob", false, "Hidden knob");
  t.c.Hide({"secret-knob"});

  t.c.UsageJSON(false, false);
  const std::string compact =
      R"({"name":"tool","version":"0.1","buildVersion":"# Built x","options":[)"
      R"({"name":"config-file","description":"Read configuration from this array of files","default":""},)"
      R"({"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},)"
      R"({"name":"count","description":"How many <n> & more\u2028","default":"3"},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
      R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
      R"({"name":"version","description":"Show version and exit","default":"false"}]})"
      "\n";
  EXPECT_EQ(t.out, compact);

  t.out.clear();
  // With both arguments true the output is indented by two spaces and includes the hidden options.
  t.c.UsageJSON(true, true);
  EXPECT_THAT(t.out, StartsWith(R"({
  "name": "tool",
  "version": "0.1",
  "buildVersion": "# Built x",
  "options": [
    {
      "name": "build-version",
      "description": "Show build version and exit",
      "default": "false"
    },
    {
)"));
  EXPECT_THAT(t.out, HasSubstr(R"("name": "secret-knob")"));
  EXPECT_THAT(t.out, EndsWith("\n  ]\n}\n"));

  t.c.Synopsis = "watches <things> & \"stuff\"";
  t.out.clear();
  t.c.UsageJSON(false, false);
  EXPECT_THAT(
      t.out,
      StartsWith(
          R"({"name":"tool","version":"0.1","synopsis":"watches <things> & \"stuff\"","buildVersion":)"));
}

TEST(UsageTest, FlagSpecAndEscapes) {
  // The byte \xff is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD, while the
  // tab and the byte 01 become JSON escapes. The last member can be null because the expected
  // output needs only the three strings.
  Flag f{"odd", "tab\there\x01 bad\xff", "x", nullptr};
  const flagSpec spec{&f, true};
  EXPECT_EQ(
      spec.MarshalJSON().value,
      "{\"name\":\"odd\",\"description\":\"tab\\there\\u0001 bad\xEF\xBF\xBD\",\"default\":\"x\"}");
}

}  // namespace
}  // namespace om::config
