/*
 * Turns the option sources into one plain struct and prepares the process from it. Setup drives
 * the sequence: Register ties each option to a field of Options::values, parsing fills those
 * fields, and the later steps read the struct instead of the option set. Requests that just print
 * something are served before the token and host ID are checked, so they work without either.
 * PlanLogging decides the log destination without opening it, and Setup calls it after the
 * AfterValidation hook because that hook may still change the log options.
 */
#include "agents/om-docdb-control/options.h"

#include <filesystem>
#include <limits>

#include "agents/common/fatal.h"
#include "build_info.h"
#include "core/files/path.h"
#include "core/textfmt/format.h"
#include "xnet/url.h"

namespace om::docdbcontrol {

const char* const kSynopsis =
    "the Ombrix control agent for one Amazon DocumentDB cluster: at every poll it describes the "
    "cluster and its instances through the AWS DocumentDB API, registers each instance as a host "
    "with its query and metrics agents and deletes hosts whose instance is gone, copies the "
    "cluster's shared login settings to every instance host, and reports the cluster's settings, "
    "tags and status changes to the Ombrix service.";

Options::Options() {
  config.Name = kName;
  config.Version = kVersion;
  config.Synopsis = kSynopsis;
  config.BuildVersion = OM_BUILD_VERSION;
  config.EnvPrefix = kEnvPrefix;
  config.ConfigFile = kDefaultConfigFiles;
  config.ParameterStorePrefix = "";
}

void Options::Register() {
  using namespace std::chrono_literals;
  config.Init();
  // Hidden by name before the options are registered below. Those registered here are still
  // parsed; hiding concerns the listing, and help-secret, itself hidden, prints them too.
  config.Hide({"robust-rate", "robust-timeout", "license", "help-secret", "fetch-config",
               "profiling", "pid-dir", "override-os-certs", "skip-certs", "dry-run"});
  config::FlagSet& fs = *config.FlagSet;
  AgentOptions& v = values;
  fs.Uint64Var(&v.host_id, "host-id", 0, "Perform work related to this host ID");
  fs.StringSliceVar(&v.aggr_uri, "aggr-uri", {"{RUNDIR}/om-aggregator/ipc.gob", "127.0.0.1:8034"},
                    "The URI of the Ombrix om-aggregator agent");
  fs.BoolVar(&v.aggr_bin_proto, "aggr-bin-proto", true,
             "Use the binary protocol when sending to om-aggregator");
  fs.StringVar(&v.proxy_uri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  fs.StringVar(&v.api_uri, "api-uri", kDefaultAPIURI, "The URI of the Ombrix API");
  fs.BoolVar(&v.override_os_certs, "override-os-certs", false,
             "Use embedded CA certificates instead of the ones supplied by the OS");
  fs.BoolVar(&v.skip_certs, "skip-certs", false,
             "Make TLS accept any certificate presented by the server and any host name in that "
             "certificate");
  fs.StringVar(&v.api_token, "api-token", "", "The token to use for API communications");
  fs.BoolVar(&v.license, "license", false, "Print the usage terms of this program");
  fs.StringVar(&v.log_dir, "log-dir", "/var/log/ombrix/",
               "Directory where this program will write its log (for --log-type=file)");
  fs.StringVar(&v.log_type, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  // The names come from the log library's own levels, so the help text follows if they are
  // renamed.
  fs.IntVar(&v.log_level, "log-level", log::kInfo,
            fmt::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::kDisabled),
                         log::LevelName(log::kFatal), log::LevelName(log::kDebug)));
  fs.Int64Var(&v.log_max_size, "log-max-size", 50,
              "Max. size (in MB) for the log; zero to disable rotation");
  fs.IntVar(&v.log_max_backups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  fs.StringVar(&v.profiling, "profiling", "",
               "C++ runtime profiling: <type>/<interval>, e.g. cpu/30s");
  fs.BoolVar(&v.fetch_config, "fetch-config", true,
             "Fetch configuration from, and report it to, the API");
  fs.StringVar(&v.lock_dir, "lock-dir", "/var/lock/ombrix",
               "Directory where this program will write its lock file");
  fs.StringVar(&v.pid_dir, "pid-dir", "/var/run",
               "Directory where this program will write its PID file");
  fs.StringVar(&v.run_dir, "run-dir", "/var/run/ombrix", "Base run directory for Ombrix's agents");
  fs.BoolVar(&v.dry_run, "dry-run", false, "If enabled, writes to the API are muted");
  fs.DurationVar(&v.poll_interval, "poll-interval", 60s,
                 "Synchronization time interval before triggering another DBCluster state "
                 "fetching");
  fs.BoolVar(&v.enable_cloud_tags, "enable-cloud-tags", false,
             "Enable fetching tags from AWS automatically");
  fs.BoolVar(&v.help_secret, "help-secret", false, "Print all configuration options");
  // The token is marked as a whole, while the proxy address goes through a redactor that works on
  // its text.
  config.MarkSensitive({"api-token"});
  // The proxy's password stays out of the usage listing and the configuration report.
  config.MaskValue("proxy-uri", [](std::string_view uri) { return xnet::RedactUrlText(uri); });
}

std::optional<LogPlan> PlanLogging(const AgentOptions& v) {
  LogPlan plan;
  if (v.log_type == "file") {
    plan.kind = LogPlan::Kind::kFile;
    // The host ID keeps the logs of several agents on one machine apart: host 42 writes to
    // om-docdb-control_42.log.
    const std::string file = fmt::Sprintf("%s_%d.log", kName, v.host_id);
    // Normalising works on the text alone and does not touch the disk: a log_dir of
    // "/var/log/./ombrix" with host 42 gives "/var/log/ombrix/om-docdb-control_42.log".
    plan.target = files::Utf8Of((files::PathFromUtf8(v.log_dir) / file).lexically_normal());
    // Decimal megabytes. A size whose byte count does not fit is taken as the largest one.
    int64_t bytes;
    // Signed overflow is undefined in C++, so the builtin multiplies and reports it instead. The
    // default 50 gives 50,000,000. A size of 9,223,372,036,855 no longer fits, and the wrapped
    // result is replaced by the limit on the side of the input's sign.
    if (__builtin_mul_overflow(v.log_max_size, int64_t{1000000}, &bytes)) {
      bytes = v.log_max_size < 0 ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
    }
    plan.file.MaxSize = bytes;
    plan.file.MaxBackups = v.log_max_backups;
    plan.file.CaptureStderr = true;
    plan.file.CaptureStdout = true;
    return plan;
  }
  if (v.log_type == "stderr") {
    plan.kind = LogPlan::Kind::kStderr;
    return plan;
  }
  if (v.log_type == "syslog") {
    plan.kind = LogPlan::Kind::kSyslog;
    // Uses the same name and host ID pair as the log file, which tells the agents apart in a
    // shared syslog.
    plan.target = fmt::Sprintf("%s_%d", kName, v.host_id);
    return plan;
  }
  // The comparisons are exact, so "File" or an empty type also ends up here, and Setup treats that
  // as fatal.
  return std::nullopt;
}

void Setup(Options& options, int argc, const char* const* argv, const SetupHooks& hooks) {
  config::Config& c = options.config;
  // A reference, not a copy: the checks and the log set-up below must see what Parse and the
  // AfterValidation hook write into the values.
  const AgentOptions& v = options.values;
  // Must come before Parse, which is given no arguments of its own.
  config::SetProcessArgs(argc, argv);

  options.Register();
  if (Error err = c.Parse()) {
    // This error says that a request such as help was already served and the console's Exit came
    // back, so it is not reported as a failure.
    if (err.Is(config::ErrExited())) return;
    log::Fatal(err);
  }
  if (v.help_secret) {
    c.Usage(true);
    (void)c.Exit(0);
    // Needed because Exit can return under a test console; without it the mandatory option checks
    // would run after the usage text.
    return;
  }
  if (v.license) {
    c.Write(LicenseNotice());
    (void)c.Exit(0);
    return;
  }
  // Checked before the host ID, so a command line lacking both ends with status 3, not 1.
  if (v.api_token.empty()) common::Fatalln(3, "api-token flag required.");
  if (v.host_id == 0) log::Fatal("host-id flag required.");
  // A failure here is only a warning, since the agent can work without the restriction. The log
  // destination has not been switched yet, so the message does not go to the configured log.
  if (Error err = RestrictToOneProcessor(v.host_id)) {
    log::Warnln("could not restrict the process to one processor:", err);
  }

  // Hooks are optional, and calling an empty std::function would throw.
  if (hooks.AfterValidation) hooks.AfterValidation(options);

  const std::optional<LogPlan> plan = PlanLogging(v);
  // The plan is dereferenced right after this, which relies on Fatal ending the process.
  if (!plan) log::Fatal("illegal value for --log-type:", v.log_type);
  switch (plan->kind) {
    case LogPlan::Kind::kFile:
      if (Error err = log::UseLogfile(plan->target, &plan->file)) log::Fatal(err);
      break;
    case LogPlan::Kind::kSyslog:
      if (Error err = log::UseSyslog(plan->target)) log::Fatal(err);
      break;
    case LogPlan::Kind::kStderr:
      break;
  }
  // Set after the destination and before the last hook, so the Logger handed over there belongs to
  // a log that is already configured.
  log::SetLevel(v.log_level);

  if (hooks.AfterLogging) hooks.AfterLogging(options);
}

}  // namespace om::docdbcontrol
