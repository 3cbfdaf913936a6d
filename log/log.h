// The process-wide logger. Every line carries a local date and time header and a level tag; from
// INFO up it also carries the process ID, and at level 7 ("SOURCE") the file and line of the
// logging call. The level is checked before anything is formatted.
//
//   log::Printf("Using aggregator URI %s", addr);
//   log::Warnln("checkin failed:", err);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/textfmt/format.h"
#include "log/logfile/logfile.h"

namespace om::log {

enum LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE".
std::string LevelName(int level);

// Clamps into 0..7; 7 switches source locations on and stores 6.
void SetLevel(int level);
int Level();
inline bool Enabled(int level) { return Level() >= level; }

// Where the line logger writes; one Write per line.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Error Write(std::string_view line) = 0;
};

// Options of the rotating log file.
using Options = logfile::Options;

// Switches the line logger to a rotating log file. On error the logger stays as it was.
Error UseLogfile(const std::string& path, const Options* opts);
// Always fails on this platform with "syslog unsupported".
Error UseSyslog(const std::string& tag);
// Replaces the destination (standard error at start); for tests and for UseLogfile.
void SetDestination(std::shared_ptr<Destination> dest);
// Puts the standard error destination back.
void ResetDestination();

// Where a logging call was made, shown at level 7.
struct Here {
  const char* file;
  int line;
  Here(const char* f = __builtin_FILE(), int l = __builtin_LINE()) : file(f), line(l) {}
};

// A format text that remembers where it was written.
struct Format {
  std::string_view text;
  Here here;
  Format(const char* t, Here h = Here()) : text(t), here(h) {}
  Format(std::string_view t, Here h = Here()) : text(t), here(h) {}
  Format(const std::string& t, Here h = Here()) : text(t), here(h) {}
};

// Writes one line at the given level: "[LEVEL] message" below INFO, "[LEVEL] pid[N] message" from
// INFO up. Used by the level functions and by the agent's own fatal writer.
void Output(int level, const Here& here, std::string_view message);
// Writes "[FATAL] pid[N] message" whenever the level is above 0 (for the agent's Fatalln).
void OutputFatalWithPid(const Here& here, std::string_view message);
int Pid();

[[noreturn]] void Exit(int status);

template <class... A>
void Debugf(Format f, const A&... a) {
  if (Enabled(kDebug)) Output(kDebug, f.here, fmt::Sprintf(f.text, a...));
}
template <class... A>
void Warnf(Format f, const A&... a) {
  if (Enabled(kWarn)) Output(kWarn, f.here, fmt::Sprintf(f.text, a...));
}
template <class... A>
void Printf(Format f, const A&... a) {
  if (Enabled(kInfo)) Output(kInfo, f.here, fmt::Sprintf(f.text, a...));
}
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... a) {
  if (Enabled(kFatal)) Output(kFatal, f.here, fmt::Sprintf(f.text, a...));
  Exit(1);
}

// The "ln" and plain forms take their values directly; written as classes so that the call site's
// location can follow the values.
#define OM_LOG_VALUES_FN(NAME, LEVEL, JOIN)                      \
  template <class... A>                                          \
  struct NAME {                                                  \
    NAME(const A&... a, Here here = Here()) {                    \
      if (Enabled(LEVEL)) Output(LEVEL, here, fmt::JOIN(a...));  \
    }                                                            \
  };                                                             \
  template <class... A>                                          \
  NAME(const A&...) -> NAME<A...>;

OM_LOG_VALUES_FN(Debugln, kDebug, Sprintln)
OM_LOG_VALUES_FN(Warnln, kWarn, Sprintln)
OM_LOG_VALUES_FN(Warn, kWarn, Sprint)
OM_LOG_VALUES_FN(Println, kInfo, Sprintln)
OM_LOG_VALUES_FN(Print, kInfo, Sprint)
#undef OM_LOG_VALUES_FN

template <class... A>
[[noreturn]] void Fatal(const A&... a) {
  if (Enabled(kFatal)) Output(kFatal, Here(), fmt::Sprint(a...));
  Exit(1);
}
template <class... A>
[[noreturn]] void Fatalln(const A&... a) {
  if (Enabled(kFatal)) Output(kFatal, Here(), fmt::Sprintln(a...));
  Exit(1);
}

// The logger value handed to components that take one (the API client, the aggregator senders).
class Logger {
 public:
  template <class... A>
  void Warnf(Format f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  void Printf(Format f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    log::Fatalln(a...);
  }
};

}  // namespace om::log
