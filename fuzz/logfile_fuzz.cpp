// Backup names of the rotating log file: the input names a live file and a few files beside it
// (cut at NUL bytes; a name starting with "!" stands alone, any other is a suffix of the live
// name). The files are made in a private directory, listed with Backups, and removed again. The
// listing must hold exactly the files named "<live>.YYYYMMDD.HHMM[.N]", newest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "log/logfile/logfile.h"

namespace {

using om::log::logfile::BackupInfo;

const std::string& Dir() {
  static const std::string dir = [] {
    std::string tmpl =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/om-fuzz-logXXXXXX" : "/tmp/om-fuzz-logXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  return dir;
}

// A usable single file name: no "/", no backslash (read as a separator), not "." or "..".
std::string Clean(std::string s, std::size_t max) {
  if (s.size() > max) s.resize(max);
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (s.empty() || s == "." || s == "..") s += "x";
  return s;
}

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The backup a file name after "<live>." stands for, if any.
std::optional<BackupInfo> Expected(std::string_view rest) {
  if (rest.size() < 13 || !Digits(rest.substr(0, 8)) || rest[8] != '.' ||
      !Digits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  BackupInfo b{std::string(rest.substr(0, 13)), 0};
  if (rest.size() == 13) return b;
  if (rest[13] != '.' || !Digits(rest.substr(14))) return std::nullopt;
  std::string_view idx = rest.substr(14);
  while (idx.size() > 1 && idx.front() == '0') idx.remove_prefix(1);
  if (idx.size() > 19 || (idx.size() == 19 && idx > "9223372036854775807")) return std::nullopt;
  b.index = std::stoll(std::string(idx));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts =
      om::fuzz::SplitNul(std::string_view(reinterpret_cast<const char*>(data), size));
  if (parts.empty()) return 0;
  const std::string live = Clean(parts[0], 64);
  std::vector<std::string> names;
  for (std::size_t i = 1; i < parts.size() && names.size() < 6; ++i) {
    std::string n = parts[i].starts_with('!') ? Clean(parts[i].substr(1), 180)
                                              : live + "." + Clean(parts[i], 100);
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }

  std::vector<BackupInfo> want;
  for (const std::string& n : names) {
    const int fd = ::open((Dir() + "/" + n).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    ::close(fd);
    if (n.size() > live.size() && n.compare(0, live.size() + 1, live + ".") == 0) {
      if (auto b = Expected(std::string_view(n).substr(live.size() + 1))) want.push_back(*b);
    }
  }
  std::sort(want.begin(), want.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });

  const std::vector<BackupInfo> got = om::log::logfile::Backups(Dir() + "/" + live);
  for (const std::string& n : names) ::unlink((Dir() + "/" + n).c_str());

  if (got != want) {
    std::fprintf(stderr, "live %s: listed %zu backups, expected %zu\n", live.c_str(), got.size(),
                 want.size());
  }
  OM_FUZZ_CHECK(got == want);
  return 0;
}
