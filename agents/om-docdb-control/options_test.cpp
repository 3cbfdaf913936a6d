#include "agents/om-docdb-control/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace om::docdbcontrol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Options whose printing and exiting are captured, with an empty environment.
struct Captured {
  Options o;
  std::string out;
  std::optional<int> status;
  Captured() {
    o.config.SetConsole({[this](std::string_view t) { out += t; }, [this](int s) { status = s; }});
    o.config.SetEnviron({});
  }
  void Run(std::vector<const char*> args, const SetupHooks& hooks = {}) {
    args.insert(args.begin(), "om-docdb-control");
    args.push_back("--config-file=");  // no configuration files of the machine
    Setup(o, static_cast<int>(args.size()), args.data(), hooks);
  }
};

TEST(OptionsTest, TableDefaultsAndSensitivity) {
  Options o;
  o.Register();
  const std::map<std::string, std::string> defaults = {
      {"host-id", "0"},
      {"aggr-uri", "{RUNDIR}/om-aggregator/ipc.gob,127.0.0.1:8034"},
      {"aggr-bin-proto", "true"},
      {"proxy-uri", ""},
      {"api-uri", "https://api.ombrix.com/api"},
      {"override-os-certs", "false"},
      {"skip-certs", "false"},
      {"api-token", ""},
      {"license", "false"},
      {"log-dir", "/var/log/ombrix/"},
      {"log-type", "file"},
      {"log-level", "4"},
      {"log-max-size", "50"},
      {"log-max-backups", "5"},
      {"profiling", ""},
      {"fetch-config", "true"},
      {"lock-dir", "/var/lock/ombrix"},
      {"pid-dir", "/var/run"},
      {"run-dir", "/var/run/ombrix"},
      {"dry-run", "false"},
      {"poll-interval", "1m0s"},
      {"enable-cloud-tags", "false"},
      {"help-secret", "false"},
      {"config-file", "/etc/ombrix/om-docdb-control.conf,/etc/ombrix/global.conf"},
      {"parameter-store-prefix", ""},
  };
  const config::CurrentOptions now = o.config.CurrentConfig();
  EXPECT_EQ(now.size(), 31u);  // 8 built-in options and 23 of the agent
  for (const auto& [name, def] : defaults) {
    ASSERT_TRUE(now.count(name)) << name;
    EXPECT_EQ(now.at(name), (config::CurrentOption{def, "", name == "api-token"})) << name;
  }
  EXPECT_EQ(o.config.FlagSet->Lookup("log-level")->Usage,
            "Logging level (DISABLED, FATAL, ... DEBUG)");
  EXPECT_EQ(o.config.FlagSet->Lookup("profiling")->Usage,
            "C++ runtime profiling: <type>/<interval>, e.g. cpu/30s");
  EXPECT_EQ(o.values.poll_interval, 60s);
  EXPECT_EQ(o.values.aggr_uri,
            (std::vector<std::string>{"{RUNDIR}/om-aggregator/ipc.gob", "127.0.0.1:8034"}));
}

TEST(OptionsTest, ParsedValuesReachTheStruct) {
  Options o;
  o.config.SetEnviron({"OM_LOG_MAX_SIZE=10", "OM_ENABLE_CLOUD_TAGS=1"});
  o.Register();
  ASSERT_FALSE(o.config.Parse({"--config-file=", "--host-id=18446744073709551615",
                               "--aggr-uri=a:1,b:2", "--poll-interval=90s", "--dry-run",
                               "-aggr-bin-proto=false", "--log-level", "6"}));
  const AgentOptions& v = o.values;
  EXPECT_EQ(v.host_id, 18446744073709551615u);
  EXPECT_EQ(v.aggr_uri, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(v.poll_interval, 90s);
  EXPECT_TRUE(v.dry_run);
  EXPECT_FALSE(v.aggr_bin_proto);
  EXPECT_EQ(v.log_level, 6);
  EXPECT_EQ(v.log_max_size, 10);
  EXPECT_TRUE(v.enable_cloud_tags);
  EXPECT_EQ(o.config.CurrentConfig().at("log-max-size").Source, "environ");
}

TEST(OptionsTest, LoggingPlan) {
  AgentOptions v;
  v.host_id = 1234;
  v.log_dir = "/var/log/ombrix/";
  v.log_type = "file";
  v.log_max_size = 10;
  v.log_max_backups = 3;
  auto plan = PlanLogging(v);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, LogPlan::Kind::kFile);
  EXPECT_EQ(plan->target, "/var/log/ombrix/om-docdb-control_1234.log");
  EXPECT_EQ(plan->file.MaxSize, 10000000);
  EXPECT_EQ(plan->file.MaxBackups, 3);
  EXPECT_TRUE(plan->file.CaptureStderr);
  EXPECT_TRUE(plan->file.CaptureStdout);

  v.log_dir = "logs//here";
  v.log_max_size = 9223372036854775807;
  plan = PlanLogging(v);
  EXPECT_EQ(plan->target, "logs/here/om-docdb-control_1234.log");
  EXPECT_EQ(plan->file.MaxSize, 9223372036854775807);

  v.log_type = "syslog";
  plan = PlanLogging(v);
  EXPECT_EQ(plan->kind, LogPlan::Kind::kSyslog);
  EXPECT_EQ(plan->target, "om-docdb-control_1234");

  v.log_type = "stderr";
  EXPECT_EQ(PlanLogging(v)->kind, LogPlan::Kind::kStderr);
  for (const char* bad : {"STDERR", "File", "", "console"}) {
    v.log_type = bad;
    EXPECT_FALSE(PlanLogging(v)) << bad;
  }
}

TEST(OptionsTest, HelpSecretAndLicensePrintAndExit) {
  Captured secret;
  secret.Run({"--help-secret", "--api-token=abc"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_THAT(secret.out, StartsWith("om-docdb-control is the Ombrix control agent"));
  EXPECT_THAT(secret.out, HasSubstr("\n  -skip-certs=\"false\"          Make TLS accept"));
  EXPECT_THAT(secret.out, HasSubstr("\n  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(secret.out, Not(HasSubstr("abc")));

  // A proxy password is neither listed nor reported; the rest of the address is.
  Captured proxied;
  proxied.Run({"--help-secret", "--proxy-uri=socks5://me:pa%2Fss@proxy.test:1080"});
  EXPECT_EQ(proxied.status, 0);
  EXPECT_THAT(
      proxied.out,
      HasSubstr("\n  -proxy-uri                   \"socks5://me:xxxxx@proxy.test:1080\"\n"));
  EXPECT_THAT(proxied.out, Not(HasSubstr("pa%2Fss")));
  const config::Config& c = proxied.o.config;
  EXPECT_EQ(c.ShownValue("proxy-uri", "http://u:p@h:3128"), "http://u:xxxxx@h:3128");
  EXPECT_EQ(c.ShownValue("proxy-uri", "auto"), "auto");
  EXPECT_EQ(c.ShownValue("api-uri", "http://u:p@h"), "http://u:p@h");

  Captured license;
  license.Run({"--license"});  // no api-token: the notice still comes first
  EXPECT_EQ(license.status, 0);
  EXPECT_THAT(license.out, StartsWith("om-docdb-control 1.9.155\n"));
}

TEST(OptionsTest, HooksRunInOrderAndFetchedLevelsApply) {
  struct Case {
    std::vector<const char*> args;
    int level;
  };
  // A level held only by the service's configuration applies; one from the command line wins.
  const Case cases[] = {
      {{"--api-token=t", "--host-id=5", "--log-type=stderr"}, log::kDebug},
      {{"--api-token=t", "--host-id=5", "--log-type=stderr", "--log-level=2"}, log::kError},
  };
  for (const Case& k : cases) {
    Captured c;
    std::vector<std::string> seen;
    SetupHooks hooks;
    hooks.AfterValidation = [&](Options& o) {
      seen.push_back("validated " + o.values.api_token);
      o.config.SetMultipleWithSource("api", {{"log-level", "6"}, {"api-token", "fetched"}});
    };
    hooks.AfterLogging = [&](Options& o) {
      seen.push_back("logging " + std::to_string(log::Level()) + " " + o.values.api_token);
    };
    c.Run(k.args, hooks);
    EXPECT_EQ(seen, (std::vector<std::string>{"validated t",
                                              "logging " + std::to_string(k.level) + " t"}));
    EXPECT_FALSE(c.status.has_value());
    log::SetLevel(log::kInfo);
  }
}

}  // namespace
}  // namespace om::docdbcontrol
