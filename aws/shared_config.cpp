#include "aws/shared_config.h"

#include <cctype>

#include "core/files/whole_file.h"
#include "core/textfmt/ascii.h"

namespace om::aws {

namespace {

std::string HomeDir(const Getenv& env) {
  std::string home = EnvOr(env, "HOME");
  if (home.empty()) home = EnvOr(env, "USERPROFILE");
  return home;
}

std::string ExpandHome(const std::string& path, const Getenv& env) {
  if (path == "~" || path.starts_with("~/")) return HomeDir(env) + path.substr(1);
  return path;
}

}  // namespace

IniFile ParseIni(std::string_view text) {
  IniFile out;
  std::string section;
  bool in_section = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = fmt::Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      in_section = close != std::string_view::npos;
      if (in_section) {
        section = std::string(fmt::Trim(line.substr(1, close - 1)));
        out[section];
      }
      continue;
    }
    // Indented lines continue a nested setting (such as "s3 =" blocks); none is of use here.
    if (std::isspace(static_cast<unsigned char>(raw.front()))) continue;
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[section][fmt::Lower(fmt::Trim(line.substr(0, eq)))] =
        std::string(fmt::Trim(line.substr(eq + 1)));
  }
  return out;
}

std::string SharedProfile::Get(const std::string& key) const {
  if (from_credentials) {
    if (auto it = from_credentials->find(key); it != from_credentials->end()) return it->second;
  }
  if (from_config) {
    if (auto it = from_config->find(key); it != from_config->end()) return it->second;
  }
  return {};
}

SharedProfile LoadSharedProfile(const Getenv& env) {
  SharedProfile p;
  p.name = EnvOr(env, "AWS_PROFILE");
  if (p.name.empty()) p.name = EnvOr(env, "AWS_DEFAULT_PROFILE");
  p.explicit_name = !p.name.empty();
  if (p.name.empty()) p.name = "default";

  std::string home = HomeDir(env);
  p.credentials_path = EnvOr(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (p.credentials_path.empty()) p.credentials_path = home + "/.aws/credentials";
  p.credentials_path = ExpandHome(p.credentials_path, env);
  p.config_path = EnvOr(env, "AWS_CONFIG_FILE");
  if (p.config_path.empty()) p.config_path = home + "/.aws/config";
  p.config_path = ExpandHome(p.config_path, env);

  if (auto text = files::ReadWholeFile(p.credentials_path)) {
    IniFile ini = ParseIni(*text);
    if (auto it = ini.find(p.name); it != ini.end()) p.from_credentials = it->second;
  }
  if (auto text = files::ReadWholeFile(p.config_path)) {
    IniFile ini = ParseIni(*text);
    // "[profile NAME]" is the config file's form; "[default]" may also be written bare.
    auto it = ini.find("profile " + p.name);
    if (it == ini.end() && p.name == "default") it = ini.find("default");
    if (it != ini.end()) p.from_config = it->second;
  }
  return p;
}

std::string DefaultRegion(const Getenv& env) {
  std::string region = EnvOr(env, "AWS_REGION");
  if (region.empty()) region = EnvOr(env, "AWS_DEFAULT_REGION");
  if (region.empty()) region = LoadSharedProfile(env).Get("region");
  return region;
}

}  // namespace om::aws
