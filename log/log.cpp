#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/sync/mutex.h"
#include "core/ts/calendar.h"
#include "log/logfile/logfile.h"
#include "log/process.h"

// The process leaves through Exit, which skips the run-time's exit handlers, so in a build with
// AddressSanitizer the leak check that would run there is run by Exit itself.
#if defined(__SANITIZE_ADDRESS__)
#define OM_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OM_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef OM_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

namespace om::log {
namespace {

// Before main: every program that logs writes its standard streams byte for byte.
[[maybe_unused]] const bool g_stdio_prepared = (PrepareStdio(), true);

std::atomic<int> g_level{kInfo};
std::atomic<bool> g_source{false};
Mutex g_level_mu;

class StderrDestination : public Destination {
 public:
  Error Write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return {};
  }
};

// The line logger: one destination, one lock, one write per line.
struct LineLogger {
  Mutex mu;
  std::shared_ptr<Destination> dest GUARDED_BY(mu) = std::make_shared<StderrDestination>();
  bool closed GUARDED_BY(mu) = false;  // the last line has been written
};
LineLogger& Lines() {
  static LineLogger* l = new LineLogger();  // never destroyed: tasks may log during exit
  return *l;
}

class FileDestination : public Destination {
 public:
  explicit FileDestination(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  Error Write(std::string_view line) override { return w_->Write(line).err; }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

std::string Header(const Here& here) {
  // The precise wall clock: time() reads a coarse clock that lags by up to a scheduler tick, so
  // a line written just after a whole second would carry the second before.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm tm = ts::LocalTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string h = buf;
  if (g_source.load(std::memory_order_relaxed) && here.file) {
    std::string_view f = here.file;
    if (auto slash = f.find_last_of('/'); slash != std::string_view::npos)
      f.remove_prefix(slash + 1);
    h += fmt::Sprintf("%s:%d: ", f, here.line);
  }
  return h;
}

// The whole line: header, body and one line end.
std::string FormLine(const Here& here, std::string_view body) {
  std::string line = Header(here);
  line += body;
  if (line.back() != '\n') line += '\n';
  return line;
}

// Hands a formed line (none when empty) to the destination; `last` closes the logger after it.
void Emit(const std::string& line, bool last = false) {
  auto& l = Lines();
  MutexLock lock(&l.mu);
  if (l.closed) return;
  if (!line.empty()) (void)l.dest->Write(line);
  l.closed = last;
}

std::string LevelLine(int level, std::string_view message) {
  if (Level() < kInfo) return fmt::Sprintf("[%s] %s", LevelName(level), message);
  return fmt::Sprintf("[%s] pid[%d] %s", LevelName(level), Pid(), message);
}

}  // namespace

std::string LevelName(int level) {
  static const char* names[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level < 0 || level > 7) return fmt::Sprintf("LogLevel(%d)", level);
  return names[level];
}

void SetLevel(int level) {
  MutexLock lock(&g_level_mu);
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  if (level == kSource) {
    g_source = true;
    g_level = kDebug;
  } else {
    g_source = false;
    g_level = level;
  }
}

int Level() { return g_level.load(std::memory_order_relaxed); }

void Output(int level, const Here& here, std::string_view message) {
  Emit(FormLine(here, LevelLine(level, message)));
}

void OutputLast(const Here& here, std::string_view message) {
  Emit(Enabled(kInfo) ? FormLine(here, LevelLine(kInfo, message)) : std::string(), true);
}

void OutputFatalWithPid(const Here& here, std::string_view message) {
  if (Level() > 0)
    Emit(FormLine(here, fmt::Sprintf("[%s] pid[%d] %s", LevelName(kFatal), Pid(), message)));
}

namespace {

// Swaps the destination; `reopen` also lets a logger whose last line was written write again.
void Replace(std::shared_ptr<Destination> dest, bool reopen) {
  auto& l = Lines();
  MutexLock lock(&l.mu);
  l.dest = std::move(dest);
  if (reopen) l.closed = false;
}

}  // namespace

void SetDestination(std::shared_ptr<Destination> dest) { Replace(std::move(dest), true); }

void ResetDestination() { SetDestination(std::make_shared<StderrDestination>()); }

Error UseLogfile(const std::string& path, const Options* opts) {
  Options o;
  if (opts) o = *opts;
  auto [writer, err] = logfile::New(path, o);
  if (err) return err;
  // A stop may have written the process's last line while start-up was still switching to the
  // file: the line stays the last one, and the file gets nothing more.
  Replace(std::make_shared<FileDestination>(std::move(writer)), false);
  return {};
}

Error UseSyslog(const std::string&) { return Error::New("syslog unsupported"); }

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef OM_LEAK_CHECK_AT_EXIT
  // Ends the process with the sanitizer's status when something leaked.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace om::log
