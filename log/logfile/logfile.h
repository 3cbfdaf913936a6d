// The rotating log file: before every write it checks that the file still exists (recreating it
// when an outside tool removed it) and whether the write would pass the size limit; if so the live
// file is renamed to a backup stamped with the UTC minute (and an index within one minute) and old
// backups beyond the limit are deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace om::log::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes; 0 or less: no rotation
  int MaxBackups = 0;          // 0 or less: keep all
  bool CaptureStderr = false;  // carried; no effect on this platform
  bool CaptureStdout = false;
};

// One backup: its stamp "YYYYMMDD.HHMM" and its index within that minute (0: no index).
struct BackupInfo {
  std::string ts;
  int64_t index = 0;
  bool operator==(const BackupInfo&) const = default;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual Error Close() = 0;
};

// The wall clock a writer stamps its backups with.
using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// Opens (creating with mode 0640) the live file; an opening error makes no writer. `now` stamps
// the backups (the system clock when empty); tests pass their own.
Result<std::unique_ptr<Writer>> New(const std::string& file_name, const Options& opts,
                                    NowFunc now = {});

// The backups of a live file, newest first.
std::vector<BackupInfo> Backups(const std::string& file_name);
// The backup path for a stamp and index: "<file>.<ts>" or "<file>.<ts>.<index>".
std::string BackupName(const std::string& file_name, const BackupInfo& b);

}  // namespace om::log::logfile
