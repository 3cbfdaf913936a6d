// The agent's identity, its option table and the option set-up that runs once at start-up, before
// any task: register the options, parse them from every source, validate them, restrict the
// process to one processor, then (through the integrator's hooks) create the API client, set up the
// network and apply the service's configuration, and finally switch logging to its destination and
// level. Every failure ends the process with the agent's exit status for it.
//
//   docdbcontrol::Options options;
//   docdbcontrol::Setup(options, argc, argv, hooks);
//   options.values.host_id ...
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/errors/error.h"
#include "core/textfmt/duration.h"
#include "log/log.h"

namespace om::docdbcontrol {

inline constexpr const char* kName = "om-docdb-control";
inline constexpr const char* kVersion = "1.9.155";
inline constexpr const char* kEnvPrefix = "OM";
inline constexpr const char* kDefaultConfigFiles =
    "/etc/ombrix/om-docdb-control.conf,/etc/ombrix/global.conf";
inline constexpr const char* kDefaultAPIURI = "https://api.ombrix.com/api";
// The tag syncer's mode; a program setting, not an option.
inline constexpr const char* kTagSyncMode = "merge";
// One paragraph on what the agent does, shown by the usage text after "<name> is ".
extern const char* const kSynopsis;

// The parsed option values. Bound to the option set: they change whenever an option is set.
struct AgentOptions {
  uint64_t host_id = 0;
  std::vector<std::string> aggr_uri;
  bool aggr_bin_proto = true;
  std::string proxy_uri;
  std::string api_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  bool license = false;
  std::string log_dir;
  std::string log_type;
  int log_level = 4;
  int64_t log_max_size = 50;  // megabytes of 1,000,000 bytes
  int log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir;
  std::string pid_dir;
  std::string run_dir;
  bool dry_run = false;
  fmt::Duration poll_interval{};
  bool enable_cloud_tags = false;
  bool help_secret = false;
};

// The agent's option set and the values bound to it. Not copyable or movable: the option set
// refers to the fields of `values`.
struct Options {
  Options();  // identity texts set, nothing registered yet
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;

  // Initialises the option set, appends the hidden list, registers the agent's options in table
  // order with their defaults and marks api-token sensitive.
  void Register();

  config::Config config;
  AgentOptions values;
};

// Steps the integrator plugs into the set-up. Each ends the process itself on failure.
struct SetupHooks {
  // After validation and the processor restriction, before logging is set up: create the API
  // client (api-uri, api-token, dry-run), set up the network (proxy-uri, override-os-certs,
  // skip-certs) and, with fetch-config on, apply the service's configuration with
  // options.config.SetMultipleWithSource("api", ...), so that fetched log options take effect.
  std::function<void(Options&)> AfterValidation;
  // After the log level is set: hand the API client the log's Logger.
  std::function<void(Options&)> AfterLogging;
};

// Runs the option set-up on the process's command line. Ends the process with status 0 for
// version, build-version, help, help-json, help-secret and license; 1 for option errors, a
// missing host-id, a bad log-type and a log set-up error; 3 for a missing api-token. Returns only
// when the agent may start (or when a test console's Exit came back).
void Setup(Options& options, int argc, const char* const* argv, const SetupHooks& hooks = {});

// Where the log goes, as the log options say.
struct LogPlan {
  enum class Kind { kFile, kStderr, kSyslog };
  Kind kind = Kind::kStderr;
  std::string target;  // the log file's path, or the syslog tag
  log::Options file;   // for kFile
};
// nullopt for a log-type that is none of "file", "stderr", "syslog".
std::optional<LogPlan> PlanLogging(const AgentOptions& values);

// The usage terms printed by --license.
std::string LicenseNotice();

// Restricts the process's tasks to one of the processors it may run on now, chosen by the host ID:
// the agents of one machine, one per cluster host, each run on one processor at a time without
// all of them sharing the same one.
Error RestrictToOneProcessor(uint64_t host_id);

// The pick of RestrictToOneProcessor: the same processor for the same ID and allowed set, spread
// evenly over the set for different IDs; -1 for an empty set.
int ChooseProcessor(const std::vector<int>& allowed, uint64_t host_id);

// Platform twins. The processors the process may run on now, by number in ascending order.
Result<std::vector<int>> AllowedProcessors();
// Limits every task of the process, those already running and those it starts afterwards, to
// that processor.
Error RunOnlyOnProcessor(int cpu);

}  // namespace om::docdbcontrol
