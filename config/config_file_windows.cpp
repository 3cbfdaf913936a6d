// Configuration files on Windows. The C runtime refuses to open a folder at all ("permission
// denied"), where a POSIX system opens it and then fails to read; a refused folder is reported as
// opened and unreadable, so that the loader applies one rule on both.
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "core/chan/defer.h"

namespace om::config {
namespace {

bool IsFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

ConfigFileBytes ReadConfigFile(const std::string& path) {
  ConfigFileBytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    out.error = errno;
    if (out.error == EACCES && IsFolder(path)) out.opened = true;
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
