// The log file's operating-system side: a file opened for appending, one implementation per
// platform. Bytes go out as given (no line-end translation), so a log file reads the same
// everywhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::log::logfile {

class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all the bytes or fails with "write <path>: <reason>"; the count says how many went.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  // Closes the file once: "close <path>: <reason>" when the system reports a failure.
  virtual Error Close() = 0;
};

// Opens `path` for appending, creating it when missing (mode 0640 where files have modes), not
// inherited by child processes. "open <path>: <reason>" on failure.
Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path);

}  // namespace om::log::logfile
