/*
 * Checks the path from a command line to credentials in three parts: splitting the line into
 * words, reading the JSON, and running a real child program through NewProcessSource. The first
 * two are tables of inputs and expected results and start no process. The last uses a helper
 * program whose first argument picks what it does, such as printing a file, exiting with a status
 * or sleeping.
 */
#include "aws/process_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "aws/command_line.h"
#include "xnet/testing/peers.h"

namespace om::aws {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Inside double quotes the rows expect a backslash to be dropped before a quote, a backslash or a
// dollar sign, so \$HOME becomes $HOME, while \n stays two characters. Empty quotes still make a
// word: joined"quoted"'parts' '' "" gives three words, the last two empty.
TEST(CommandLineTest, SplitsAsAShellQuotesWithoutExpanding) {
  struct Row {
    std::string line;
    std::vector<std::string> words;
  };
  for (const Row& row : std::vector<Row>{
           {"/usr/bin/helper --profile x", {"/usr/bin/helper", "--profile", "x"}},
           {"  a\t b  ", {"a", "b"}},
           {R"("/opt/my tools/helper" 'arg with spaces' "x y")",
            {"/opt/my tools/helper", "arg with spaces", "x y"}},
           {R"(a\ b c\"d)", {"a b", "c\"d"}},
           {R"("in \"double\" \\ \$HOME \n" 'single \ kept')",
            {R"(in "double" \ $HOME \n)", R"(single \ kept)"}},
           {R"($HOME `x` *.json ~ a;b)", {"$HOME", "`x`", "*.json", "~", "a;b"}},
           {R"(joined"quoted"'parts' '' "")", {"joinedquotedparts", "", ""}},
           {"", {}},
       }) {
    SCOPED_TRACE(row.line);
    auto r = SplitCommandLine(row.line);
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value, row.words);
  }
  // A quote left open or a lone backslash at the end makes the whole line an error instead of a
  // guess at the last word.
  for (const char* bad : {"'open", "\"open", "trailing\\"}) {
    EXPECT_TRUE(SplitCommandLine(bad).err) << bad;
  }
}

// The word "hidden" stands where a value would be in two of the bad outputs, so the check below
// can show that errors do not quote the output.
TEST(ProcessCredentialsTest, ReadsVersionOneOutput) {
  struct Row {
    std::string output;
    std::string id, token, error;
    bool expires = false;
  };
  for (const Row& row : std::vector<Row>{
           {R"({"Version":1,"AccessKeyId":"AKID","SecretAccessKey":"s"})", "AKID", "", ""},
           {R"({"Version":1,"AccessKeyId":"ASIA","SecretAccessKey":"s","SessionToken":"t",
                "Expiration":"2030-01-02T03:04:05Z"})",
            "ASIA", "t", "", true},
           {R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"s"})", "", "", "Version is not 1"},
           {R"({"AccessKeyId":"A","SecretAccessKey":"s"})", "", "", "Version is not 1"},
           {R"({"Version":1,"SecretAccessKey":"hidden"})", "", "", "has no AccessKeyId"},
           {R"({"Version":1,"AccessKeyId":"A"})", "", "", "has no SecretAccessKey"},
           {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","Expiration":"soon"})", "", "",
            "Expiration is not an ISO 8601 time"},
           {R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":7})", "", "",
            "SecretAccessKey is not a string"},
           {"AccessKeyId=hidden", "", "", "the output is not a JSON object"},
       }) {
    SCOPED_TRACE(row.output);
    auto r = ParseProcessCredentials(row.output);
    if (!row.error.empty()) {
      EXPECT_THAT(r.err.message(), HasSubstr(row.error));
      EXPECT_THAT(r.err.message(), Not(HasSubstr("hidden")));
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.AccessKeyID, row.id);
    EXPECT_EQ(r.value.SessionToken, row.token);
    EXPECT_EQ(r.value.Expires.has_value(), row.expires);
  }
}

// The helper program (testdata/child_helper.cpp) copied under a folder and a name with spaces.
class ProcessSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path from(OM_AWS_CHILD_HELPER);
    std::filesystem::create_directories(dir_.File("my tools"));
    // Keeps the extension, which Windows needs to run the copy.
    helper_ = dir_.File("my tools/child helper" + from.extension().string());
    std::filesystem::copy_file(from, helper_);
  }
  // The quotes keep the path, which has spaces, as one word.
  std::string Helper(const std::string& args) { return "\"" + helper_ + "\" " + args; }
  Result<CredentialSource::Lookup> Run(const std::string& command_line, ChildLimits limits = {}) {
    return NewProcessSource(command_line, "helper", limits)->Retrieve();
  }

  xnet::testing::TempDir dir_;
  std::string helper_;
};

TEST_F(ProcessSourceTest, CredentialsFromTheProgramsOutput) {
  dir_.Write("creds file.json",
             R"({"Version": 1, "AccessKeyId": "ASIAPROC", "SecretAccessKey": "proc-secret",
                 "SessionToken": "proc-token", "Expiration": "2030-01-02T03:04:05Z"})");
  auto r = Run(Helper("print \"" + dir_.File("creds file.json") + "\""));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.value.creds);
  EXPECT_EQ(r.value.creds->AccessKeyID, "ASIAPROC");
  EXPECT_EQ(r.value.creds->SecretAccessKey, "proc-secret");
  EXPECT_EQ(r.value.creds->SessionToken, "proc-token");
  EXPECT_TRUE(r.value.creds->Expires);
  EXPECT_EQ(r.value.creds->Source, "credential_process (profile helper)");
}

TEST_F(ProcessSourceTest, ArgumentsArriveAsQuoted) {
  auto r = RunCapturingOutput(Helper(R"(args "two words" plain "with \"quotes\"")"), {});
  ASSERT_FALSE(r.err) << r.err.message();
  std::string out = r.value.output;
  // A child that writes in text mode on Windows ends its lines with \r\n.
  std::erase(out, '\r');
  EXPECT_EQ(out, "[two words]\n[plain]\n[with \"quotes\"]\n");
  EXPECT_TRUE(r.value.Succeeded());
}

TEST_F(ProcessSourceTest, FailuresSayHowTheProgramEndedNeverWhatItPrinted) {
  auto r = Run(Helper("exit 3"));
  EXPECT_EQ(r.err.message(), "profile \"helper\": credential_process failed with exit status 3");

  // The limits here and in the next case are set low so that the helper runs into them quickly.
  r = Run(Helper("sleep"), {.time_limit = 300ms});
  EXPECT_THAT(r.err.message(), HasSubstr("did not finish within"));

  r = Run(Helper("flood"), {.max_output = 1000});
  EXPECT_THAT(r.err.message(), HasSubstr("wrote more than 1000 bytes"));

  // The helper prints its argument in brackets, as [not-json], which does not parse, so this error
  // comes from the parser and not from the exit status.
  r = Run(Helper("args not-json"));
  EXPECT_EQ(r.err.message(),
            "profile \"helper\": credential_process: the output is not a JSON object");

  // The program does not exist, so the failure comes from starting it; its argument must still
  // stay out of the message.
  r = Run("\"" + dir_.File("no such program") + "\" --secret=hunter2");
  EXPECT_THAT(r.err.message(), HasSubstr("profile \"helper\": credential_process: cannot start"));
  EXPECT_THAT(r.err.message(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace om::aws
