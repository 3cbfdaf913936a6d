// The option set: the program's single place for settings. A program registers its options on
// `FlagSet`, then `Parse` fills them from layered sources and records which source gave each value.
// Precedence, highest first:
//
//   command line ("cmdline", or "args" for an explicit list)
//   environment variables <EnvPrefix>_NAME ("environ")
//   JSON configuration files named by config-file, earlier files first ("cfgfile")
//   the AWS parameter store under parameter-store-prefix ("awsps")
//   a later source applied with SetMultipleWithSource, e.g. the service's configuration ("api")
//   the registered default
//
// The built-in options version, build-version, help/h and help-json print and end the process from
// inside Parse. Printing and ending go through a Console that tests replace.
//
//   config::Config c;
//   c.Name = "prog";
//   c.EnvPrefix = "PROG";
//   c.Init();
//   c.FlagSet->StringVar(&dir, "log-dir", "/var/log/", "Where to write the log");
//   if (Error err = c.Parse()) ...
//   config::CurrentOptions now = c.CurrentConfig();
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/flagset.h"
#include "config/parameter_store.h"
#include "core/errors/error.h"

namespace om::config {

// The largest configuration file read, in bytes. A real one names a few dozen options with short
// values (a few kB); one MiB is hundreds of times that, and keeps what a hostile or mistaken file
// (a log named by accident, a device) can cost the start-up to a few MB. A larger file is refused
// before it is read, with an error naming it and the limit.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{1} << 20;

// Source names, as recorded per option.
inline constexpr const char* kSourceCmdline = "cmdline";
inline constexpr const char* kSourceArgs = "args";
inline constexpr const char* kSourceEnviron = "environ";
inline constexpr const char* kSourceCfgfile = "cfgfile";
inline constexpr const char* kSourceAwsps = "awsps";
inline constexpr const char* kSourceAPI = "api";

// One option's state. `Value` is its text form, never masked; `Source` is empty while the default
// is in force.
struct CurrentOption {
  std::string Value;
  std::string Source;
  bool Sensitive = false;
  bool operator==(const CurrentOption&) const = default;
};
// Option name → state, one entry per registered option, hidden ones included.
using CurrentOptions = std::map<std::string, CurrentOption>;

// Where the option set writes the texts it prints just before the process ends, and how it ends
// the process. The default writes to standard output and ends the process with the status.
struct Console {
  std::function<void(std::string_view)> Write;
  std::function<void(int status)> Exit;
};
Console DefaultConsole();

// Returned by Parse (and Config::Exit) when the console's Exit came back instead of ending the
// process, as a test console does: nothing after the exit point has run.
const Error& ErrExited();

// The process's command line without the program name. main hands it over once; Parse without
// an argument list reads it.
void SetProcessArgs(int argc, const char* const* argv);
std::vector<std::string> ProcessArgs();
// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnviron();

struct ConfigSt {
  std::unique_ptr<config::FlagSet> FlagSet;  // created by Init
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;  // comma-separated paths; its value before Init is the default
  std::string EnvPrefix;
  std::string ParameterStorePrefix;  // comma-separated paths; its value before Init is the default
  std::string BuildVersion;
  bool ConfigFileStrict = true;

 protected:
  std::vector<std::string> hidden;
  std::set<std::string> sensitive;
  // Option name → how its value is shown (see MaskValue).
  std::map<std::string, std::function<std::string(std::string_view)>> masks;
  // Values implied by bundle options, per source.
  std::map<std::string, std::map<std::string, std::string>> bundles;
  // Option name → the source that gave its value.
  std::map<std::string, std::string> sources;
  std::unique_ptr<ParameterStoreClient> ssmClient;
};

class Config : public ConfigSt {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // First call: creates FlagSet, registers the built-in options and hides "h" and
  // "build-version". Every call: empties the bundle hits and the recorded sources.
  void Init();
  void Hide(const std::vector<std::string>& names);
  void MarkSensitive(const std::vector<std::string>& names);
  // Shows the option's value through `mask` wherever it is shown to people or reported (the
  // usage listing, ShownValue), for values that hold a secret in part, such as a password in a
  // URL. The value itself, and CurrentConfig, stay as they are.
  void MaskValue(const std::string& name, std::function<std::string(std::string_view)> mask);
  // A value of the option as it may be shown: through its mask when it has one.
  std::string ShownValue(const std::string& name, const std::string& value) const;

  // Fills every option from all sources. Without a list the process's command line is read
  // (source "cmdline"), otherwise `args` (source "args"). May end the process with status 0
  // (version, build-version, help, h, help-json). Values set before an error stay set.
  Error Parse();
  Error Parse(const std::vector<std::string>& args);

  // Applies values of a later source to options that no source has set yet, recording `source`
  // for each one applied. Unknown names and refused values are dropped silently.
  void SetMultipleWithSource(const std::string& source,
                             const std::map<std::string, std::string>& values);

  CurrentOptions CurrentConfig() const;

  // Environment entries "<EnvPrefix>_SOME_NAME=value" → {"some-name": "value"}; other entries are
  // left out. A later entry for the same name wins.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& entries) const;

  // The text listing of the options (defaults and descriptions, then current values).
  void Usage(bool show_hidden);
  // The JSON description: compact on one line, or indented with two blanks per level.
  void UsageJSON(bool show_hidden, bool indent);

  // Makes the parameter-store client when a prefix is configured. Without a factory, a
  // configured prefix fails with "failed to create ssm client".
  void SetParameterStoreFactory(ParameterStoreFactory factory) { factory_ = std::move(factory); }
  void SetConsole(Console console) { console_ = std::move(console); }
  // Replaces the process environment as seen by Parse.
  void SetEnviron(std::vector<std::string> entries) { environ_override_ = std::move(entries); }

  // Writes through the console.
  void Write(std::string_view text) const;
  // Ends the process through the console; returns ErrExited() only if the console came back.
  Error Exit(int status) const;

 private:
  Error parse(const std::vector<std::string>& args, const std::string& source);
  Error setMultiple(const std::string& source, const std::map<std::string, std::string>& values);
  bool flagWasSet(const std::string& name) const;
  std::map<std::string, std::string> flattenFlagset() const;
  std::vector<std::string> changedOpts(const std::map<std::string, std::string>& before) const;
  Error collectBundleHits(const std::string& source, const std::vector<std::string>& args);
  void collectHitsOfPhase(const std::string& source, std::set<std::string>& collected,
                          const config::FlagSet::Bookkeeping& saved);
  // One configuration file as read and decoded once per Parse: the survey pass and the final pass
  // apply the same values.
  struct FileValues {
    int open_errno = 0;    // the file could not be opened
    bool skipped = false;  // not there, or unreadable after opening
    Error err;             // too large, or no JSON object
    std::map<std::string, std::string>
        values;  // option name → text; keys naming no option left out
  };
  Error readFile(const std::string& path);
  FileValues loadFile(const std::string& path) const;
  Result<std::map<std::string, std::string>> readJsonBuffer(std::string_view bytes) const;
  Error readConfigFiles();
  Error createParameterStoreClient();
  Result<std::string> marshal(bool show_hidden);
  bool isHidden(const std::string& name) const;
  std::vector<std::string> environEntries() const;
  static void mapAdd(std::map<std::string, std::string>& dst,
                     const std::map<std::string, std::string>& src);

  ParameterStoreFactory factory_;
  Console console_ = DefaultConsole();
  std::optional<std::vector<std::string>> environ_override_;
  std::map<std::string, FileValues> files_;  // path → the file, during one Parse
  // The built-in options that print and exit; "h" shares help's variable.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

}  // namespace om::config
