/*
 * Checks how the option set turns argument lists and single settings into values, errors and a
 * record of what was set. The parsing test builds a fresh Fixture for each table row, while the
 * value-kind test sends its rows through one shared set, so their order matters. The other tests
 * cover preset expansion, refused registrations and restoring the bookkeeping.
 */
#include "config/flagset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace om::config {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

struct Fixture {
  FlagSet fs{"prog"};
  bool b = false;
  std::string s = "def";
  // Starts at 0 but is registered with 7, so the 7 in rows that never set it proves that
  // registration writes the default into the bound variable.
  int i = 0;
  Fixture() {
    fs.BoolVar(&b, "b", false, "a bool");
    fs.StringVar(&s, "s", "def", "a string");
    fs.IntVar(&i, "i", 7, "an int");
  }
};

TEST(FlagSetTest, CommandLineSyntax) {
  struct Case {
    Args args;
    const char* err;  // "" for none
    bool b;
    std::string s;
    int i;
    Args rest;
    std::vector<std::string> set;
  };
  // Only the first "=" separates name and value, so --s=x=y gives x=y. A non-bool option takes the
  // next argument even when it looks like an option, hence -s -b stores "-b". A bool does not: in
  // -b false -i=1 the word false ends the options and -i=1 is left over.
  const Case cases[] = {
      {{"-b", "--s=x=y", "-i", "12"}, "", true, "x=y", 12, {}, {"b", "i", "s"}},
      {{"--b=false", "-s", "-b"}, "", false, "-b", 7, {}, {"b", "s"}},
      {{"-s="}, "", false, "", 7, {}, {"s"}},
      {{"-s=a", "--s", "b"}, "", false, "b", 7, {}, {"s"}},
      {{"-b", "false", "-i=1"}, "", true, "def", 7, {"false", "-i=1"}, {"b"}},
      {{"--", "-b"}, "", false, "def", 7, {"-b"}, {}},
      {{"-", "-b"}, "", false, "def", 7, {"-", "-b"}, {}},
      {{"pos", "-b"}, "", false, "def", 7, {"pos", "-b"}, {}},
      {{"-i=0x10", "-b=T"}, "", true, "def", 16, {}, {"b", "i"}},
      {{"---s"}, "bad flag syntax: ---s", false, "def", 7, {}, {}},
      {{"-=x"}, "bad flag syntax: -=x", false, "def", 7, {}, {}},
      {{"--=x"}, "bad flag syntax: --=x", false, "def", 7, {}, {}},
      {{"-b", "-s"}, "flag needs an argument: -s", true, "def", 7, {}, {"b"}},
      {{"-nope=1"}, "flag provided but not defined: -nope", false, "def", 7, {}, {}},
      {{"-b=maybe"},
       "invalid boolean value \"maybe\" for -b: parse error",
       false,
       "def",
       7,
       {},
       {}},
      {{"-i", "x"}, "invalid value \"x\" for flag -i: parse error", false, "def", 7, {}, {}},
      {{"-i=2147483648"},
       "invalid value \"2147483648\" for flag -i: value out of range",
       false,
       "def",
       7,
       {},
       {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string where = ::testing::PrintToString(c.args);
    Error err = f.fs.Parse(c.args);
    EXPECT_EQ(err.message(), c.err) << where;
    EXPECT_EQ(f.b, c.b) << where;
    EXPECT_EQ(f.s, c.s) << where;
    EXPECT_EQ(f.i, c.i) << where;
    if (!*c.err) {
      EXPECT_EQ(f.fs.Args(), c.rest) << where;
    }
    std::vector<std::string> set;
    // Visit goes in name order, so -b --s=x=y -i 12 is recorded as b, i, s. Options read before a
    // failure stay set, like b in the row -b -s.
    f.fs.Visit([&](const Flag& fl) { set.push_back(fl.Name); });
    EXPECT_EQ(set, c.set) << where;
    // Holds for the error rows too: a failed Parse still counts as parsed.
    EXPECT_TRUE(f.fs.Parsed());
  }
}

TEST(FlagSetTest, ValueKindsAcceptAndPrint) {
  FlagSet fs("prog");
  std::vector<std::string> slice;
  Version version;
  fs.Int64Var(nullptr, "i64", -5, "");
  fs.Uint64Var(nullptr, "u64", 0, "");
  fs.DurationVar(nullptr, "dur", 60s, "");
  fs.StringSliceVar(&slice, "list", {"x", "y"}, "");
  fs.VersionVar(&version, "ver", Version("1.0"), "");
  fs.BoolVar(nullptr, "flag", true, "");
  fs.Var(std::make_unique<Bundle>(
             std::map<std::string, std::vector<std::string>>{{"fast", {"dur=1s", "flag"}}}),
         "preset", "");

  const std::map<std::string, std::string> defaults = {
      {"i64", "-5"},  {"u64", "0"},     {"dur", "1m0s"}, {"list", "x,y"},
      {"ver", "1.0"}, {"flag", "true"}, {"preset", ""}};
  for (const auto& [name, def] : defaults) EXPECT_EQ(fs.Lookup(name)->DefValue, def) << name;

  struct Case {
    const char* name;
    const char* text;
    const char* err;
    const char* shown;  // text form after a successful set
  };
  // Rows build on each other: i64 must still show 1000 after 9223372036854775808, one past the
  // int64 maximum, is refused. A prefix picks the base, as in -0o17 = -(8+7) = -15. A duration
  // needs a unit unless it is 0.
  const Case cases[] = {
      {"i64", "9223372036854775807", "", "9223372036854775807"},
      {"i64", "-0o17", "", "-15"},
      {"i64", "1_000", "", "1000"},
      {"i64", "9223372036854775808", "value out of range", nullptr},
      {"i64", "1.5", "parse error", nullptr},
      {"u64", "18446744073709551615", "", "18446744073709551615"},
      {"u64", "0b11", "", "3"},
      {"u64", "-1", "parse error", nullptr},
      {"u64", "18446744073709551616", "value out of range", nullptr},
      {"dur", "90m", "", "1h30m0s"},
      {"dur", "1.5ms", "", "1.5ms"},
      {"dur", "0", "", "0s"},
      {"dur", "5", "parse error", nullptr},
      {"flag", "False", "", "false"},
      {"flag", "yes", "parse error", nullptr},
      {"list", "a,,b, c,", "", "a,b, c"},
      {"list", ",,", "empty list", nullptr},
      {"ver", "2.0-rc1", "", "2.0-rc1"},
      {"preset", "fast", "", "fast"},
      {"preset", "slow", "invalid bundle value slow", nullptr},
      {"nothing", "1", "no such flag -nothing", nullptr},
  };
  for (const Case& c : cases) {
    const Flag* f = fs.Lookup(c.name);
    const std::string before = f ? f->value->String() : "";
    Error err = fs.Set(c.name, c.text);
    EXPECT_EQ(err.message(), c.err) << c.name << "=" << c.text;
    // A row with a shown text must name a registered option, because f is dereferenced here.
    if (c.shown) {
      EXPECT_EQ(f->value->String(), c.shown) << c.name << "=" << c.text;
      EXPECT_TRUE(fs.WasSet(c.name));
    } else if (f) {
      EXPECT_EQ(f->value->String(), before) << "a refused value changed " << c.name;
    }
  }
  // The refused ",," came after the accepted list, so the bound vector still holds the earlier
  // items.
  EXPECT_EQ(slice, (std::vector<std::string>{"a", "b", " c"}));
  EXPECT_EQ(version.String(), "2.0-rc1");
  EXPECT_FALSE(fs.WasSet("nothing"));
}

TEST(FlagSetTest, BundleExpansion) {
  // An entry splits at its first "=", so eq=a=b gives eq the value a=b. The preset none is a valid
  // key without entries: selecting it succeeds and leaves an empty expansion.
  Bundle b({{"fast", {"dur=1s", "flag", "eq=a=b"}}, {"none", {}}});
  EXPECT_TRUE(b.Get().empty());
  ASSERT_FALSE(b.Set("fast"));
  EXPECT_EQ(b.Get(),
            (std::map<std::string, std::string>{{"dur", "1s"}, {"flag", "true"}, {"eq", "a=b"}}));
  ASSERT_FALSE(b.Set("none"));
  EXPECT_TRUE(b.Get().empty());
}

TEST(FlagSetTest, RegistrationMistakesAreProgrammingErrors) {
  FlagSet fs("prog");
  fs.Bool("x", false, "");
  EXPECT_THROW(fs.Bool("x", false, ""), std::logic_error);
  EXPECT_THROW(fs.String("-y", "", ""), std::logic_error);
  EXPECT_THROW(fs.String("a=b", "", ""), std::logic_error);
  EXPECT_THROW(fs.String("", "", ""), std::logic_error);
}

TEST(FlagSetTest, BookkeepingRoundTrip) {
  Fixture f;
  // Taken before any parsing, so restoring it must bring back an empty record, not merely undo the
  // last option.
  auto saved = f.fs.SaveBookkeeping();
  ASSERT_FALSE(f.fs.Parse({"-b", "rest"}));
  EXPECT_TRUE(f.fs.WasSet("b"));
  f.fs.RestoreBookkeeping(saved);
  EXPECT_FALSE(f.fs.WasSet("b"));
  EXPECT_FALSE(f.fs.Parsed());
  EXPECT_TRUE(f.fs.Args().empty());
  EXPECT_TRUE(f.b);  // values stay
}

}  // namespace
}  // namespace om::config
