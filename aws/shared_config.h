// The shared AWS files: the credentials file (~/.aws/credentials, sections named after the profile)
// and the config file (~/.aws/config, "[default]" and "[profile NAME]" sections), the profile
// chosen by AWS_PROFILE, and the default region.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aws/credentials.h"

namespace om::aws {

// Sections of an INI-style file: section name → (key → value). Keys are lower-cased; lines that
// begin with "#" or ";" are comments; indented lines (nested settings) are skipped.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile ParseIni(std::string_view text);

// One line of an INI-style file that carries something: a section header ("[name]", trimmed; one
// without its "]" opens no section, so the lines under it belong to none), or a "key = value" line
// (key lower-cased, both trimmed) of the section last opened, which an indented line continues as
// a nested setting. Blank lines, comments and lines without "=" are passed over.
struct IniLine {
  bool header = false;
  std::optional<std::string> section;  // for a header: its name; absent when it has no "]"
  bool indented = false;
  std::string key, value;
};
void ForEachIniLine(std::string_view text, const std::function<void(const IniLine&)>& visit);

struct SharedProfile {
  std::string name;
  bool explicit_name = false;  // named by AWS_PROFILE (or AWS_DEFAULT_PROFILE)
  std::string credentials_path, config_path;
  std::optional<std::map<std::string, std::string>> from_credentials, from_config;
  bool Found() const { return from_credentials || from_config; }
  // The key from the credentials file, else from the config file; empty when in neither.
  std::string Get(const std::string& key) const;
};

// Paths from AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE or under the home directory; files
// that do not exist count as empty.
SharedProfile LoadSharedProfile(const Getenv& env);

// Both shared files read once, for the providers that follow one profile to another (a role's
// source_profile, an sso_session section). Keys of one profile are merged across the two files,
// the credentials file winning.
struct SharedFiles {
  std::string credentials_path, config_path;
  IniFile credentials, config;
  // The profile's merged keys; nothing when neither file has a section for it.
  std::optional<std::map<std::string, std::string>> Profile(const std::string& name) const;
  // The config file's "[sso-session NAME]" section.
  std::optional<std::map<std::string, std::string>> SsoSession(const std::string& name) const;
};
SharedFiles LoadSharedFiles(const Getenv& env);

// The profile named by AWS_PROFILE (or AWS_DEFAULT_PROFILE), else "default".
std::string ProfileName(const Getenv& env, bool* explicit_name = nullptr);

// The home directory: HOME, else USERPROFILE.
std::string HomeDir(const Getenv& env);

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's "region"; empty when none names one.
std::string DefaultRegion(const Getenv& env);

}  // namespace om::aws
