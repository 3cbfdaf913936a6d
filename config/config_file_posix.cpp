// Configuration files on POSIX systems: a folder opens for reading and then fails to read.
#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "core/chan/defer.h"

namespace om::config {

ConfigFileBytes ReadConfigFile(const std::string& path) {
  ConfigFileBytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    out.error = errno;
    return out;
  }
  Defer close([f] { std::fclose(f); });
  out.opened = true;
  char buf[8192];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.bytes.append(buf, n);
    if (n < sizeof buf) break;
  }
  out.readable = !std::ferror(f);
  return out;
}

}  // namespace om::config
