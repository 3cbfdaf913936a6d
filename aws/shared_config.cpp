/*
 * Turns the shared AWS credentials and config files into maps of sections and picks the active
 * profile and region out of them. Text goes through ForEachIniLine to ParseIni, LoadSharedFiles
 * does this for both files, and LoadSharedProfile or SharedFiles::Profile looks a profile up in
 * the result. Nothing is cached between calls, so each load reads the files again.
 */
#include "aws/shared_config.h"

#include <cctype>

#include "core/files/whole_file.h"
#include "core/textfmt/ascii.h"

namespace om::aws {

std::string HomeDir(const Getenv& env) {
  std::string home = EnvOr(env, "HOME");
  if (home.empty()) home = EnvOr(env, "USERPROFILE");
  return home;
}

namespace {

std::string ExpandHome(const std::string& path, const Getenv& env) {
  // Only a bare "~" or a leading "~/" is expanded: with HOME=/home/u, "~/aws.ini" becomes
  // "/home/u" plus "/aws.ini". A form such as "~bob/x" is left as it is.
  if (path == "~" || path.starts_with("~/")) return HomeDir(env) + path.substr(1);
  return path;
}

}  // namespace

void ForEachIniLine(std::string_view text, const std::function<void(const IniLine&)>& visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = fmt::Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    IniLine out;
    if (line.front() == '[') {
      // For "[default]" the bracket is at 8, so substr(1, 7) gives "default"; text after the
      // bracket is ignored.
      size_t close = line.find(']');
      out.header = true;
      if (close != std::string_view::npos)
        out.section = std::string(fmt::Trim(line.substr(1, close - 1)));
      visit(out);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Indentation has to be read from raw, because line is already trimmed. raw cannot be empty
    // here, since line is not.
    out.indented = std::isspace(static_cast<unsigned char>(raw.front()));
    out.key = fmt::Lower(fmt::Trim(line.substr(0, eq)));
    out.value = std::string(fmt::Trim(line.substr(eq + 1)));
    visit(out);
  }
}

IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::string section;
  bool in_section = false;
  ForEachIniLine(text, [&](const IniLine& line) {
    if (line.header) {
      in_section = line.section.has_value();
      // Indexing creates the section even if no key follows, so a bare "[p]" still counts as a
      // profile that exists. A repeated header reopens the same map, where a later key replaces an
      // earlier one.
      if (in_section) out[section = *line.section];
      return;
    }
    // Indented lines continue a nested setting (such as "s3 =" blocks); none is of use here.
    if (line.indented || !in_section) return;
    out[section][line.key] = line.value;
  });
  return out;
}

std::string SharedProfile::Get(const std::string& key) const {
  if (from_credentials) {
    // Presence decides, not content: a key with an empty value in the credentials file hides the
    // config file's value. Keys are stored in lower case, so the caller must ask in lower case.
    if (auto it = from_credentials->find(key); it != from_credentials->end()) return it->second;
  }
  if (from_config) {
    if (auto it = from_config->find(key); it != from_config->end()) return it->second;
  }
  return {};
}

std::string ProfileName(const Getenv& env, bool* explicit_name) {
  std::string name = EnvOr(env, "AWS_PROFILE");
  if (name.empty()) name = EnvOr(env, "AWS_DEFAULT_PROFILE");
  if (explicit_name) *explicit_name = !name.empty();
  return name.empty() ? "default" : name;
}

SharedFiles LoadSharedFiles(const Getenv& env) {
  SharedFiles f;
  std::string home = HomeDir(env);
  f.credentials_path = EnvOr(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (f.credentials_path.empty()) f.credentials_path = home + "/.aws/credentials";
  f.credentials_path = ExpandHome(f.credentials_path, env);
  f.config_path = EnvOr(env, "AWS_CONFIG_FILE");
  if (f.config_path.empty()) f.config_path = home + "/.aws/config";
  f.config_path = ExpandHome(f.config_path, env);
  if (auto text = files::ReadWholeFile(f.credentials_path)) f.credentials = ParseIni(*text);
  if (auto text = files::ReadWholeFile(f.config_path)) f.config = ParseIni(*text);
  return f;
}

namespace {
std::optional<std::map<std::string, std::string>> Section(const IniFile& ini,
                                                          const std::string& name) {
  auto it = ini.find(name);
  if (it == ini.end()) return std::nullopt;
  return it->second;
}

std::optional<std::map<std::string, std::string>> ConfigProfile(const IniFile& config,
                                                                const std::string& name) {
  // "[profile NAME]" is the config file's form; "[default]" may also be written bare.
  auto section = Section(config, "profile " + name);
  // Reached only when there is no "[profile default]"; if both forms exist, the bare one is
  // ignored and not merged.
  if (!section && name == "default") section = Section(config, "default");
  return section;
}
}  // namespace

std::optional<std::map<std::string, std::string>> SharedFiles::Profile(
    const std::string& name) const {
  auto from_credentials = Section(credentials, name);
  auto from_config = ConfigProfile(config, name);
  if (!from_credentials) return from_config;
  // insert skips keys that are already there, which is what lets the credentials file win.
  if (from_config) from_credentials->insert(from_config->begin(), from_config->end());
  return from_credentials;
}

std::optional<std::map<std::string, std::string>> SharedFiles::SsoSession(
    const std::string& name) const {
  return Section(config, "sso-session " + name);
}

SharedProfile LoadSharedProfile(const Getenv& env) {
  SharedProfile p;
  p.name = ProfileName(env, &p.explicit_name);
  SharedFiles f = LoadSharedFiles(env);
  p.credentials_path = f.credentials_path;
  p.config_path = f.config_path;
  // The two sections stay separate here, unlike in SharedFiles::Profile; Get applies the same
  // precedence at lookup.
  p.from_credentials = Section(f.credentials, p.name);
  p.from_config = ConfigProfile(f.config, p.name);
  return p;
}

std::string DefaultRegion(const Getenv& env) {
  std::string region = EnvOr(env, "AWS_REGION");
  if (region.empty()) region = EnvOr(env, "AWS_DEFAULT_REGION");
  // The files are read only when neither variable gives a region.
  if (region.empty()) region = LoadSharedProfile(env).Get("region");
  return region;
}

}  // namespace om::aws
