/*
 * Runs Config through its option sources and checks which value and which source name win. Apart
 * from the test of Normalize, the tests build a Harness, which registers seven options and
 * captures console output, and then call Parse with arguments and with files written under a
 * TempDir. Results are read back through the bound variables and through Opt, whose entries
 * compare as value, source and sensitive flag. A parameter store factory is installed before
 * Parse, because Parse asks it for the client; SetMultipleWithSource comes after Parse and fills
 * in what is still unset.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "config/fake_parameter_store.h"
#include "core/errors/os_error.h"
#include "core/files/whole_file.h"
#include "core/jsonread/depth.h"

namespace om::config {
namespace {

using Map = std::map<std::string, std::string>;
using Args = std::vector<std::string>;
using ::testing::HasSubstr;

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  // A new directory of a random name (create_directory says whether it was made here).
  TempDir() {
    std::random_device rd;
    for (;;) {
      const auto p = std::filesystem::temp_directory_path() / ("om-config-" + std::to_string(rd()));
      // An existing directory makes this return false, and the loop draws another number; a real
      // failure, such as a temporary directory that cannot be written, throws and ends the loop.
      if (std::filesystem::create_directory(p)) {
        // Set only after the directory was made here, so the destructor removes nothing that
        // belongs to another run.
        path_ = p.string();
        return;
      }
    }
  }
  // The files go with the directory, so a TempDir has to outlive the Parse calls that read them.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is returned.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  // Names a file without creating it. An empty name gives the directory itself with a trailing
  // slash, which ConfigurationFiles uses as a path that is not a file.
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// An option set like a small agent's, with a captured console and its own environment.
struct Harness {
  // A Harness has to stay where it was built: the option set holds the addresses of the variables
  // below, and the console callbacks capture this.
  Config c;
  int log_level = 0;
  uint64_t host_id = 0;
  std::string api_uri, api_token, text;
  bool verbose = false;
  std::string out;
  // Empty until the exit callback runs, which tells "no exit asked for" apart from an exit with
  // status 0.
  std::optional<int> status;

  // The entries of env have the form NAME=value and take part only with the OM prefix. The list in
  // default_files is comma-separated, like --config-file, but a missing file in it is not an
  // error.
  explicit Harness(std::vector<std::string> env = {}, std::string default_files = "") {
    c.Name = "prog";
    c.Version = "1.2.3";
    c.BuildVersion = "# Built for a test";
    c.EnvPrefix = "OM";
    c.ConfigFile = std::move(default_files);
    c.SetEnviron(std::move(env));
    // Output is appended, since it may arrive in several pieces. The exit callback records the
    // status and returns, so Parse goes on to return and the tests can examine its error.
    c.SetConsole({[this](std::string_view t) { out += t; }, [this](int s) { status = s; }});
    c.Init();
    c.FlagSet->Uint64Var(&host_id, "host-id", 0, "Host");
    c.FlagSet->StringVar(&api_uri, "api-uri", "https://default", "API");
    c.FlagSet->StringVar(&api_token, "api-token", "", "Token");
    // Registration writes the default through the pointer, so log_level holds 4 rather than 0 from
    // here on, even if Parse fails.
    c.FlagSet->IntVar(&log_level, "log-level", 4, "Level");
    c.FlagSet->StringVar(&text, "text", "", "Free text");
    c.FlagSet->BoolVar(&verbose, "verbose", false, "Verbose");
    // Choosing "fast" stands for log-level=6 and verbose=true; an entry without "=" expands to
    // "true".
    c.FlagSet->Var(std::make_unique<Bundle>(std::map<std::string, std::vector<std::string>>{
                       {"fast", {"log-level=6", "verbose"}}}),
                   "preset", "Preset");
    // This is what makes the third field of the api-token entry true in the comparisons below.
    c.MarkSensitive({"api-token"});
  }
  // Serves `store`'s pages to the option set.
  void UseStore(FakeParameterStore store) {
    // The lambda keeps its own copy of the store and gives each client another, so one store can
    // serve several Harnesses, but the calls a client records do not show up in the caller's
    // object.
    c.SetParameterStoreFactory([store]() -> Result<std::unique_ptr<ParameterStoreClient>> {
      return {std::make_unique<FakeParameterStore>(store), {}};
    });
  }
  // at() throws for a name that is not registered, so a misspelled option fails the test instead
  // of comparing with a blank entry.
  CurrentOption Opt(const std::string& name) const { return c.CurrentConfig().at(name); }
};

// Each row drops the highest source of the row before it, so the expected value walks down the
// order: arguments, environment, first file, second file, parameter store, later API call,
// registered default.
TEST(ConfigTest, PrecedenceOfSources) {
  // Powers of two, so that a row can combine them. The trace prints the sum: 63 is every source,
  // 62 is all but the arguments, 48 is the store and the API, and 0 is the default alone.
  enum Layer { kArgs = 1, kEnv = 2, kFile1 = 4, kFile2 = 8, kStore = 16, kAPI = 32 };
  struct Case {
    int layers;
    const char* value;
    const char* source;
  };
  const Case cases[] = {
      {kArgs | kEnv | kFile1 | kFile2 | kStore | kAPI, "args", "args"},
      {kEnv | kFile1 | kFile2 | kStore | kAPI, "environ", "environ"},
      {kFile1 | kFile2 | kStore | kAPI, "file1", "cfgfile"},
      {kFile2 | kStore | kAPI, "file2", "cfgfile"},
      {kStore | kAPI, "awsps", "awsps"},
      {kAPI, "api", "api"},
      {0, "https://default", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.layers);
    TempDir dir;
    // An entry without the prefix is present in each row and must have no effect.
    std::vector<std::string> env = {"PATH=/bin"};
    if (k.layers & kEnv) env.push_back("OM_API_URI=environ");
    Harness h(env);
    // Both files exist in each row and hold an empty object when their layer is off, so a row
    // differs in the values offered and not in a missing file.
    std::string f1 = dir.Write("1.json", k.layers & kFile1 ? R"({"api-uri": "file1"})" : "{}");
    std::string f2 = dir.Write("2.json", k.layers & kFile2 ? R"({"api-uri": "file2"})" : "{}");
    // The prefix is passed in each row too. With the layer off, the fake answers with an empty
    // page, so the store is asked but offers nothing. The page is listed under "/ps/" while the
    // argument is "/ps": the lookup is made with the slash added.
    FakeParameterStore store;
    if (k.layers & kStore)
      store.Add("/ps/", "", FakeParameterStore::PageOf({{"/ps/api-uri", "awsps"}}));
    h.UseStore(store);
    Args args = {"--config-file=" + f1 + "," + f2, "--parameter-store-prefix", "/ps"};
    if (k.layers & kArgs) args.push_back("--api-uri=args");
    ASSERT_FALSE(h.c.Parse(args));
    // The API layer is applied after Parse and changes api-uri only when no earlier source has set
    // it, which is why it ranks just above the default.
    if (k.layers & kAPI) h.c.SetMultipleWithSource("api", {{"api-uri", "api"}});
    EXPECT_EQ(h.api_uri, k.value);
    EXPECT_EQ(h.Opt("api-uri"), (CurrentOption{k.value, k.source, false}));
    EXPECT_EQ(h.Opt("config-file").Source, "args");
    // No layer names log-level, so its default stays with an empty source.
    EXPECT_EQ(h.Opt("log-level"), (CurrentOption{"4", "", false}));
  }
}

// Parse without a list reads the process arguments, and the source is then "cmdline" instead of
// "args". The command line's 3 beats the environment's 5. OM_NO_SUCH and OM_ match no option and
// are passed over without an error.
TEST(ConfigTest, ProcessCommandLineAndEnvironment) {
  Harness h({"OM_LOG_LEVEL=5", "OM_HOST_ID=77", "OM_API_TOKEN=secret", "OM_NO_SUCH=1", "OM_=x"});
  const char* argv[] = {"prog", "--log-level", "3", "positional"};
  // The count includes the program name, which is not parsed as an option; "positional" ends the
  // options without causing an error.
  SetProcessArgs(4, argv);
  ASSERT_FALSE(h.c.Parse());
  // The process arguments are shared state and argv is local to this test, so they are cleared for
  // the tests that follow.
  SetProcessArgs(0, nullptr);
  EXPECT_EQ(h.Opt("log-level"), (CurrentOption{"3", "cmdline", false}));
  EXPECT_EQ(h.Opt("host-id"), (CurrentOption{"77", "environ", false}));
  // Sensitive values are flagged, not masked, in the report.
  EXPECT_EQ(h.Opt("api-token"), (CurrentOption{"secret", "environ", true}));
  EXPECT_EQ(h.c.CurrentConfig().size(), 15u);  // 8 built-in options and 7 of this set
}

// A refused environment value does not fail Parse; the next source down applies. "abc" is no
// integer, so the file's 6 is used; "-1" is no unsigned number and nothing else names host-id, so
// it stays at 0 with no source. A refused value in a file is an error instead, as
// ConfigurationFiles shows.
TEST(ConfigTest, BadEnvironmentValuesAreSkipped) {
  TempDir dir;
  std::string file = dir.Write("c.json", R"({"log-level": 6})");
  Harness h({"OM_LOG_LEVEL=abc", "OM_HOST_ID=-1"}, file);
  ASSERT_FALSE(h.c.Parse(Args{}));
  EXPECT_EQ(h.Opt("log-level"), (CurrentOption{"6", "cfgfile", false}));
  EXPECT_EQ(h.Opt("host-id"), (CurrentOption{"0", "", false}));
}

TEST(ConfigTest, Normalize) {
  Config c;
  c.EnvPrefix = "OM";
  // An entry counts only if it starts with the prefix and an underscore, in that case, and has an
  // "=": OMX_A, om_lower and OM_NOEQUALS drop out. The rest of the name is lowered and its
  // underscores become dashes. The split is at the first "=", so OM_Api_Uri keeps "b=c". Of two
  // entries for one name the later wins, and OM_ alone yields an empty name.
  EXPECT_EQ(c.Normalize({"OM_LOG_MAX_SIZE=10", "OMX_A=1", "om_lower=1", "OM_NOEQUALS", "OM_=v",
                         "OM_Api_Uri=b=c", "OM_REPEAT=1", "OM_REPEAT=2", "PATH=/bin"}),
            (Map{{"log-max-size", "10"}, {"", "v"}, {"api-uri", "b=c"}, {"repeat", "2"}}));
  c.EnvPrefix = "";
  // An empty prefix still requires the underscore: _A_B becomes a-b, and A_B is left out.
  EXPECT_EQ(c.Normalize({"_A_B=1", "A_B=2"}), (Map{{"a-b", "1"}}));
}

// The prefix is changed after the Harness is built, so it is Parse that checks it. An entry's name
// ends at its first "=", so such a prefix could match no variable.
TEST(ConfigTest, EnvironmentPrefixWithEquals) {
  Harness h({"OM_LOG_LEVEL=5"});
  h.c.EnvPrefix = "O=M";
  EXPECT_EQ(h.c.Parse(Args{}).message(), "invalid character in environment prefix: '='");
  EXPECT_EQ(h.log_level, 4);
}

TEST(ConfigTest, ConfigurationFiles) {
  TempDir dir;
  const std::string missing = dir.Path("missing.conf");
  const std::string empty = dir.Write("empty.conf", "");
  const std::string list = dir.Write("list.conf", "[1, 2]");
  // The text stops where a value is due, so the JSON itself is malformed.
  const std::string broken = dir.Write("broken.conf", "{\"log-level\": ");
  // The unknown name is passed over, and host-id is accepted as a JSON string. A host_id of 5 in
  // the rows below is the sign that this file was reached after the missing one.
  const std::string unknown = dir.Write("unknown.conf", R"({"no-such-option": 1, "host-id": "5"})");
  // Well-formed JSON whose value the integer option refuses; this too is reported as a parse
  // error.
  const std::string refused = dir.Write("refused.conf", R"({"log-level": "abc"})");
  // A file that cannot be opened is named with the system's own text for the failure ("no such
  // file or directory" here; Windows words it its own way).
  int not_found = 0;
  (void)files::ReadWholeFile(missing, &not_found);
  const std::string missing_error = "open " + missing + ": " + LowerInitial(OsErrorText(not_found));
  struct Case {
    std::string default_files;
    Args args;
    std::string err;  // a part of the error, "" for none
    uint64_t host_id;
  };
  // A missing file fails Parse when it is named by --config-file, but not when it comes from the
  // default list or when --config-file-strict=false is given. In the two tolerated rows the next
  // file in the list is still applied.
  const Case cases[] = {
      {missing + "," + unknown, {}, "", 5},  // default files may be missing
      {"", {"--config-file=" + missing}, missing_error, 0},
      {"", {"--config-file=" + missing + "," + unknown, "--config-file-strict=false"}, "", 5},
      {"", {"--config-file", dir.Path("")}, "", 0},  // a directory opens but does not read
      {empty, {}, "parse error", 0},
      {broken, {}, "parse error", 0},
      {list, {}, "json: cannot unmarshal array into an object of options", 0},
      {refused, {}, "parse error", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.default_files + " " + ::testing::PrintToString(c.args));
    Harness h({}, c.default_files);
    Error err = h.c.Parse(c.args);
    // Success has to be checked separately, because a search for an empty part would match any
    // message and let an error pass.
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_THAT(err.message(), HasSubstr(c.err));
    }
    EXPECT_EQ(h.host_id, c.host_id);
  }
}

// A configuration file over the size limit is refused before it is read, whichever list names it
// (the default files too, which may be missing but not too large); one at the limit is read.
TEST(ConfigTest, FileLargerThanTheLimitIsRefused) {
  TempDir dir;
  const std::string object = R"({"host-id": "5"})";
  // Trailing spaces are JSON whitespace, so the padded file holds the same object at an exact
  // size. The size must not be below the object's own, since the subtraction is unsigned.
  auto padded = [&](std::size_t size) { return object + std::string(size - object.size(), ' '); };
  const std::string at_limit = dir.Write("at-limit.conf", padded(kMaxConfigFileBytes));
  const std::string over = dir.Write("over.conf", padded(kMaxConfigFileBytes + 1));
  const std::string refusal = "configuration file " + over + " is larger than the limit of " +
                              std::to_string(kMaxConfigFileBytes) + " bytes";

  // The limit is inclusive: kMaxConfigFileBytes bytes load, and one more is refused.
  Harness fits({}, at_limit);
  ASSERT_FALSE(fits.c.Parse(Args{}));
  EXPECT_EQ(fits.host_id, 5u);

  Harness by_default({}, over);
  EXPECT_EQ(by_default.c.Parse(Args{}).message(), refusal);
  // The object stands at the front of the oversized file, so 0 shows that no leading part of it
  // was applied.
  EXPECT_EQ(by_default.host_id, 0u);

  Harness named;
  // An acceptable file earlier in the list does not save the call; the message names the file that
  // is too large.
  EXPECT_EQ(named.c.Parse(Args{"--config-file=" + at_limit + "," + over}).message(), refusal);
}

// Bytes this process has read so far (Linux); nothing where the system does not count them.
std::optional<long long> BytesReadByProcess() {
  // The file holds lines of a name with a colon and a number, which the loop reads in pairs. The
  // "rchar" count covers bytes returned by read calls, including those served from the page cache,
  // so a file just written still counts. If the file cannot be opened, the first extraction fails
  // and nothing is returned.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// The survey pass and the final pass apply one reading of each file: a start reads it once.
TEST(ConfigTest, EachFileIsReadOncePerParse) {
  if (!BytesReadByProcess()) GTEST_SKIP() << "no count of bytes read on this system";
  TempDir dir;
  // Within the limit, yet large enough that a second reading would stand out from other small
  // reads.
  const std::size_t size = kMaxConfigFileBytes / 2;
  const std::string object = R"({"host-id": "7", "text": "x"})";
  const std::string file = dir.Write("big.conf", object + std::string(size - object.size(), ' '));
  Harness h({}, file + "," + file);  // named twice: still one reading
  // Taken after the file is written and the Harness built, so that the difference covers little
  // more than Parse.
  const long long before = *BytesReadByProcess();
  ASSERT_FALSE(h.c.Parse(Args{}));
  const long long read = *BytesReadByProcess() - before;
  EXPECT_EQ(h.host_id, 7u);
  EXPECT_EQ(h.Opt("text"), (CurrentOption{"x", "cfgfile", false}));
  // The lower bound shows that the counter sees the file at all. The upper one leaves half a size
  // for other reads, including those of the counter file: one reading fits below 1.5 sizes, two
  // readings would need 2.
  EXPECT_GE(read, static_cast<long long>(size));
  EXPECT_LT(read, static_cast<long long>(size + size / 2)) << "bytes read: " << read;
}

// A value nested 60,000 deep once overflowed the stack while it was written as the option's
// text. Beyond the JSON limit the file is refused with the reader's error (no option of it
// applied); at the limit the value is read and written.
TEST(ConfigTest, DeeplyNestedValuesAreRefusedBeyondTheLimit) {
  // The enclosing object is itself one level, so a depth of d brackets nests d + 1 levels. This is
  // why the accepted file below uses kMaxDepth - 1.
  auto file = [](std::size_t depth) {
    return R"({"host-id": 5, "text": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  TempDir dir;
  Harness deep({}, dir.Write("deep.conf", file(60000)));
  // After the 23-byte prefix and its object, the bracket that makes the level kMaxDepth + 1.
  EXPECT_EQ(deep.c.Parse(Args{}).message(),
            "parse error at line 1, column " + std::to_string(23 + jsonread::kMaxDepth) +
                ": syntax error while parsing value - nesting exceeds the maximum depth of " +
                std::to_string(jsonread::kMaxDepth));
  // host-id stands before the nested value in the file, so 0 shows that options are not applied
  // while the text is still being read.
  EXPECT_EQ(deep.host_id, 0u);

  Harness deepest({}, dir.Write("deepest.conf", file(jsonread::kMaxDepth - 1)));
  ASSERT_FALSE(deepest.c.Parse(Args{}));
  EXPECT_EQ(deepest.host_id, 5u);
  EXPECT_EQ(deepest.text,
            std::string(jsonread::kMaxDepth - 1, '[') + std::string(jsonread::kMaxDepth - 1, ']'));
}

// Precedence is settled per option, not per file: api-uri comes from the first file, host-id from
// the second because the first lacks it, and log-level from the arguments although both files name
// it.
TEST(ConfigTest, FirstFileWinsAndCommandLineBeatsFiles) {
  TempDir dir;
  std::string a = dir.Write("a.json", R"({"api-uri": "from-a", "log-level": 2})");
  std::string b = dir.Write("b.json", R"({"api-uri": "from-b", "host-id": "9", "log-level": 3})");
  Harness h({}, a + "," + b);
  ASSERT_FALSE(h.c.Parse(Args{"--log-level=5"}));
  EXPECT_EQ(h.Opt("api-uri"), (CurrentOption{"from-a", "cfgfile", false}));
  EXPECT_EQ(h.Opt("host-id"), (CurrentOption{"9", "cfgfile", false}));
  EXPECT_EQ(h.Opt("log-level"), (CurrentOption{"5", "args", false}));
}

// Numbers in configuration files reach options as exact integers when they hold an integral
// value, so that IDs keep every digit; other numbers keep their shortest float text.
TEST(ConfigTest, JsonValuesAsOptionText) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The two long integers are the largest uint64 and the smallest int64; a double would round the
  // first to 18446744073709551616. 1e6 is integral and in range, so it is written out, while 1e20
  // lies beyond uint64 and keeps the float form. Strings lose their quotes, null becomes "<nil>",
  // and an array is written again without spaces.
  const Case cases[] = {
      {"1234567", "1234567"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.0", "1"},
      {"1e6", "1000000"},
      {"1.5", "1.5"},
      {"0.00001", "1e-05"},
      {"1e20", "1e+20"},
      {"-2.5e-7", "-2.5e-07"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"("as is")", "as is"},
      {R"(["a", 1])", R"(["a",1])"},
  };
  // The target is a string option, so the comparison sees the converted text itself, with no
  // second parsing in between.
  for (const Case& c : cases) {
    TempDir dir;
    std::string file = dir.Write("c.json", std::string(R"({"text": )") + c.json + "}");
    Harness h({}, file);
    ASSERT_FALSE(h.c.Parse(Args{})) << c.json;
    EXPECT_EQ(h.text, c.text) << c.json;
  }

  // The same conversion followed by an integer option. The values up to the largest uint64 arrive
  // digit for digit; 12.5 keeps its fraction and is refused rather than rounded.
  TempDir dir;
  std::string small = dir.Write("small.json", R"({"host-id": 1234567})");
  Harness h1({}, small);
  ASSERT_FALSE(h1.c.Parse(Args{}));
  EXPECT_EQ(h1.host_id, 1234567u);
  std::string big = dir.Write("big.json", R"({"host-id": 18446744073709551615})");
  Harness h2({}, big);
  ASSERT_FALSE(h2.c.Parse(Args{}));
  EXPECT_EQ(h2.host_id, 18446744073709551615u);
  std::string fraction = dir.Write("fraction.json", R"({"host-id": 12.5})");
  Harness h3({}, fraction);
  EXPECT_EQ(h3.c.Parse(Args{}).message(), "parse error");
}

TEST(ConfigTest, CommandLineErrorsAndEmptyValues) {
  Harness h;
  // The message shows one dash though two were typed, because the name is stored without dashes.
  EXPECT_EQ(h.c.Parse(Args{"--nope"}).message(), "flag provided but not defined: -nope");
  Harness e;
  ASSERT_FALSE(e.c.Parse(Args{"--api-token=", "--host-id=0", "--log-level=4"}));
  // A value equal to the empty text is not seen as a change, and is recorded with no source.
  EXPECT_EQ(e.Opt("api-token").Source, "");
  // Both values equal the registered defaults, 0 and 4, but their text is not empty, so the source
  // is recorded all the same.
  EXPECT_EQ(e.Opt("host-id").Source, "args");
  EXPECT_EQ(e.Opt("log-level").Source, "args");
}

TEST(ConfigTest, SetMultipleWithSource) {
  Harness set;
  ASSERT_FALSE(set.c.Parse(Args{"--log-level=4"}));
  // log-level was named in the arguments, so it keeps its value and source even though 4 is also
  // its default. The unknown "x" is passed over.
  set.c.SetMultipleWithSource("api", {{"log-level", "2"}, {"x", "y"}});
  EXPECT_EQ(set.Opt("log-level"), (CurrentOption{"4", "args", false}));

  Harness unset;
  ASSERT_FALSE(unset.c.Parse(Args{}));
  // With nothing set by Parse, the later source applies. The value "bad" is refused without
  // disturbing the others, and host-id keeps its default and an empty source.
  unset.c.SetMultipleWithSource("api", {{"log-level", "2"}, {"x", "y"}, {"host-id", "bad"}});
  EXPECT_EQ(unset.Opt("log-level"), (CurrentOption{"2", "api", false}));
  EXPECT_EQ(unset.Opt("host-id"), (CurrentOption{"0", "", false}));

  // A bundle selected by the later source expands, below options named directly.
  Harness bundle;
  // The bundle offers log-level=6 and verbose; log-level stays at the 3 named earlier, and verbose
  // takes the bundle's source, "api".
  ASSERT_FALSE(bundle.c.Parse(Args{"--log-level=3"}));
  bundle.c.SetMultipleWithSource("api", {{"preset", "fast"}});
  EXPECT_EQ(bundle.Opt("preset"), (CurrentOption{"fast", "api", false}));
  EXPECT_EQ(bundle.Opt("verbose"), (CurrentOption{"true", "api", false}));
  EXPECT_EQ(bundle.Opt("log-level"), (CurrentOption{"3", "args", false}));
}

TEST(ConfigTest, BundlesBelowExplicitOptionsOfTheSameSource) {
  Harness args;
  // Within one source a directly named option beats the bundle wherever it stands: 2 is kept over
  // the bundle's 6, while verbose comes from the bundle and is recorded under the same source.
  ASSERT_FALSE(args.c.Parse(Args{"--preset=fast", "--log-level=2"}));
  EXPECT_EQ(args.Opt("log-level"), (CurrentOption{"2", "args", false}));
  EXPECT_EQ(args.Opt("verbose"), (CurrentOption{"true", "args", false}));
  EXPECT_EQ(args.Opt("preset"), (CurrentOption{"fast", "args", false}));

  // A bundle on the command line still ranks above the environment.
  Harness env({"OM_LOG_LEVEL=1", "OM_VERBOSE=false"});
  // Source ranks before directness: the environment names log-level directly, yet the 6 from the
  // argument's bundle wins and is recorded as "args".
  ASSERT_FALSE(env.c.Parse(Args{"--preset=fast"}));
  EXPECT_EQ(env.Opt("log-level"), (CurrentOption{"6", "args", false}));
  EXPECT_EQ(env.Opt("verbose"), (CurrentOption{"true", "args", false}));

  TempDir dir;
  // The same rule inside one file: the explicit false holds against the bundle's "true", and
  // log-level takes the bundle's 6.
  std::string file = dir.Write("c.json", R"({"preset": "fast", "verbose": false})");
  Harness cfg({}, file);
  ASSERT_FALSE(cfg.c.Parse(Args{}));
  EXPECT_EQ(cfg.Opt("log-level"), (CurrentOption{"6", "cfgfile", false}));
  EXPECT_EQ(cfg.Opt("verbose"), (CurrentOption{"false", "cfgfile", false}));
}

// The options that print and exit work from the arguments, the environment or a file. Parse then
// returns ErrExited, with status 0 passed to the exit callback.
TEST(ConfigTest, PrintAndExitOptions) {
  TempDir dir;
  std::string file = dir.Write("v.json", R"({"version": true})");
  struct Case {
    std::vector<std::string> env;
    std::string files;
    Args args;
    std::string out;
  };
  const Case cases[] = {
      {{}, "", {"--version"}, "prog version 1.2.3\n"},
      {{"OM_VERSION=true"}, "", {}, "prog version 1.2.3\n"},
      {{}, file, {}, "prog version 1.2.3\n"},
      {{}, "", {"-build-version"}, "# Built for a test\n"},
      {{"OM_HELP_JSON=1"},
       "",
       {},
       R"({"name":"prog","version":"1.2.3","buildVersion":"# Built for a test","options":[)"},
      {{}, "", {"-h"}, "prog is \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + ::testing::PrintToString(c.args));
    Harness h(c.env, c.files);
    Error err = h.c.Parse(c.args);
    EXPECT_TRUE(err.Is(ErrExited())) << err.message();
    EXPECT_EQ(h.status, 0);
    // Only the start is compared, because the help forms go on with the list of options.
    EXPECT_EQ(h.out.substr(0, c.out.size()), c.out);
  }
  // Naming the option is not enough; its value must be true. Nothing is printed, and the exit
  // callback is not called.
  Harness quiet({"OM_VERSION=false"});
  EXPECT_FALSE(quiet.c.Parse(Args{}));
  EXPECT_EQ(quiet.out, "");
  EXPECT_FALSE(quiet.status.has_value());
}

TEST(ConfigTest, ParameterStoreSource) {
  FakeParameterStore store;
  // One page covers four cases: a value that applies, one that loses to the arguments, one the
  // option refuses, and a name that is not registered. The last two are skipped without failing
  // Parse.
  store.Add("/app/agent/", "",
            FakeParameterStore::PageOf({{"/app/agent/api-token", "from-store"},
                                        {"/app/agent/log-level", "1"},
                                        {"/app/agent/host-id", "bad"},
                                        {"/app/agent/unknown", "x"}}));
  Harness h;
  h.UseStore(store);
  ASSERT_FALSE(h.c.Parse(Args{"--parameter-store-prefix=/app/agent", "--log-level=3"}));
  EXPECT_EQ(h.Opt("api-token"), (CurrentOption{"from-store", "awsps", true}));
  EXPECT_EQ(h.Opt("log-level"), (CurrentOption{"3", "args", false}));
  EXPECT_EQ(h.Opt("host-id"), (CurrentOption{"0", "", false}));

  // The prefix may come from a configuration file; the client is made from it.
  TempDir dir;
  std::string file = dir.Write("c.json", R"({"parameter-store-prefix": "/app/agent"})");
  Harness from_file({}, file);
  from_file.UseStore(store);
  ASSERT_FALSE(from_file.c.Parse(Args{}));
  EXPECT_EQ(from_file.api_token, "from-store");

  // A missing factory and a factory that returns no client give the same message, while an error
  // from the factory is passed on with its own text.
  Harness no_factory;
  EXPECT_EQ(no_factory.c.Parse(Args{"--parameter-store-prefix=/p"}).message(),
            "failed to create ssm client");
  Harness null_client;
  null_client.c.SetParameterStoreFactory([]() -> Result<std::unique_ptr<ParameterStoreClient>> {
    return {nullptr, {}};
  });
  EXPECT_EQ(null_client.c.Parse(Args{"--parameter-store-prefix=/p"}).message(),
            "failed to create ssm client");
  auto failing_factory = []() -> Result<std::unique_ptr<ParameterStoreClient>> {
    return {nullptr, Error::New("no region configured")};
  };
  Harness failing;
  failing.c.SetParameterStoreFactory(failing_factory);
  EXPECT_EQ(failing.c.Parse(Args{"--parameter-store-prefix=/p"}).message(), "no region configured");
  // Without a prefix in effect at the end no client is asked for, whatever a lower source named.
  TempDir prefix_dir;
  const std::string prefix_file =
      prefix_dir.Write("p.json", R"({"parameter-store-prefix": "/app/agent"})");
  struct Unused {
    const char* name;
    std::vector<std::string> env;
    std::string files;
  };
  const Unused unused_cases[] = {
      {"nowhere", {}, ""},
      {"environment", {"OM_PARAMETER_STORE_PREFIX=/app/agent"}, ""},
      {"file", {}, prefix_file},
  };
  // The empty prefix in the arguments overrides the one in each row. The factory both counts its
  // calls and fails, so an unwanted request would show in the count and in Parse's error.
  for (const Unused& u : unused_cases) {
    SCOPED_TRACE(u.name);
    Harness unused(u.env, u.files);
    int made = 0;
    unused.c.SetParameterStoreFactory([&]() -> Result<std::unique_ptr<ParameterStoreClient>> {
      ++made;
      return failing_factory();
    });
    EXPECT_FALSE(unused.c.Parse(Args{"--parameter-store-prefix="}));
    EXPECT_EQ(made, 0);
    EXPECT_EQ(unused.c.ParameterStorePrefix, "");
  }
  // The environment's prefix in effect: the client is made once and its failure is the error.
  Harness from_env({"OM_PARAMETER_STORE_PREFIX=/app/agent"});
  from_env.c.SetParameterStoreFactory(failing_factory);
  EXPECT_EQ(from_env.c.Parse(Args{}).message(), "no region configured");

  FakeParameterStore broken;
  // Here the client is made but its first page fails; Parse returns that error instead of skipping
  // the store.
  broken.Add("/p/", "", {std::nullopt, Error::New("AccessDeniedException")});
  Harness denied;
  denied.UseStore(broken);
  EXPECT_EQ(denied.c.Parse(Args{"--parameter-store-prefix=/p"}).message(), "AccessDeniedException");
}

}  // namespace
}  // namespace om::config
