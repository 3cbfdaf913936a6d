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
#include <utility>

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

// Switches the line logger to a rotating log file. On error the logger stays as it was. A logger
// closed by its last line (PrintlnLast) stays closed.
Error UseLogfile(const std::string& path, const Options* opts);
// Always fails on this platform with "syslog unsupported".
Error UseSyslog(const std::string& tag);
// Replaces the destination (standard error at start) and opens a closed logger again; for tests.
void SetDestination(std::shared_ptr<Destination> dest);
// Puts the standard error destination back.
void ResetDestination();

// Where a logging call was made, shown at level 7.
struct Here {
  const char* file;
  int line;
  explicit Here(const char* f = __builtin_FILE(), int l = __builtin_LINE()) : file(f), line(l) {}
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

// The first value of a Print/ln call, carrying the location of the call for level 7. It only
// refers to the value: nothing is formatted before the level has been checked.
class Located {
 public:
  template <class T>
  Located(const T& v, Here h = Here()) : value_(&v), make_(&MakeArg<T>), here_(h) {}
  fmt::Arg Arg() const { return make_(value_); }
  const Here& here() const { return here_; }

 private:
  template <class T>
  static fmt::Arg MakeArg(const void* v) {
    return fmt::Arg(*static_cast<const T*>(v));
  }
  const void* value_;
  fmt::Arg (*make_)(const void*);
  Here here_;
};

// The values joined as Sprint (ln false) or Sprintln (true) would join them.
template <class... A>
std::string JoinValues(bool ln, const Located& first, const A&... rest) {
  const fmt::Arg list[] = {first.Arg(), fmt::Arg(rest)...};
  return ln ? fmt::SprintlnArgs(list) : fmt::SprintArgs(list);
}

// The "ln" and plain forms take their values directly. They are functions, not types, so that a
// call with one variable (`log::Println(err);`) can never be read as a declaration.
#define OM_LOG_VALUES_FN(NAME, LEVEL, LN)                                            \
  template <class... A>                                                              \
  void NAME(const Located& first, const A&... rest) {                                \
    if (Enabled(LEVEL)) Output(LEVEL, first.here(), JoinValues(LN, first, rest...)); \
  }                                                                                  \
  inline void NAME(Here here = Here()) {                                             \
    if (Enabled(LEVEL)) Output(LEVEL, here, LN ? "\n" : "");                         \
  }

OM_LOG_VALUES_FN(Debugln, kDebug, true)
OM_LOG_VALUES_FN(Warnln, kWarn, true)
OM_LOG_VALUES_FN(Warn, kWarn, false)
OM_LOG_VALUES_FN(Println, kInfo, true)
OM_LOG_VALUES_FN(Print, kInfo, false)
#undef OM_LOG_VALUES_FN

// Writes the process's last line (at INFO, joined as Println joins) and closes the line logger in
// the same step: what a task still running logs afterwards is dropped, so that nothing follows the
// line while the process ends. Below INFO the logger is closed without the line. A new
// destination opens it again.
void OutputLast(const Here& here, std::string_view message);
template <class... A>
void PrintlnLast(const Located& first, const A&... rest) {
  OutputLast(first.here(), Enabled(kInfo) ? JoinValues(true, first, rest...) : std::string());
}

template <class... A>
[[noreturn]] void Fatal(const Located& first, const A&... rest) {
  if (Enabled(kFatal)) Output(kFatal, first.here(), JoinValues(false, first, rest...));
  Exit(1);
}
template <class... A>
[[noreturn]] void Fatalln(const Located& first, const A&... rest) {
  if (Enabled(kFatal)) Output(kFatal, first.here(), JoinValues(true, first, rest...));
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
  [[noreturn]] void Fatalln(const Located& first, const A&... rest) const {
    log::Fatalln(first, rest...);
  }
};

}  // namespace om::log
