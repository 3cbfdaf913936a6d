// For tests: a log destination that keeps every line written to it, so that a test can look at
// what a component logged, and wait for a line logged by another thread.
//
//   LogCapture::Scope logs(log::kDebug);  // installed for the scope, then standard error again
//   ...
//   EXPECT_TRUE(logs->Has("checkin OK"));
//   ASSERT_TRUE(logs->WaitFor("Using aggregator URI"));
//
// or, in a fixture, LogCapture::Install() in SetUp and LogCapture::Uninstall() in TearDown; or,
// to test the logger itself, log::SetDestination(std::make_shared<LogCapture>()).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sync/mutex.h"
#include "log/log.h"

namespace om::log::testing {
namespace internal {

// "pid[12] message" -> "message"; a message written without the process ID (below INFO) as it is.
inline std::string WithoutPid(std::string rest) {
  if (rest.rfind("pid[", 0) == 0) rest = rest.substr(rest.find("] ") + 2);
  return rest;
}

inline void DropLineEnd(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

}  // namespace internal

class LogCapture : public Destination {
 public:
  // Installs a capture at `level` for the life of the scope; the level in force before comes back
  // at its end, and the destination is standard error again.
  class Scope {
   public:
    explicit Scope(int level = kInfo);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    LogCapture* operator->() const { return capture_.get(); }
    LogCapture& operator*() const { return *capture_; }

   private:
    std::shared_ptr<LogCapture> capture_;
    int saved_level_;
  };

  // Installs a capture at `level` until Uninstall, which puts standard error and INFO back.
  static std::shared_ptr<LogCapture> Install(int level = kDebug);
  static void Uninstall();

  Error Write(std::string_view line) override;

  // Every line as written: date, time, level, process ID, message and line end.
  std::vector<std::string> Lines() const;
  // The lines without their header (the date, the time and, at level 7, the source location):
  // "[INFO] pid[12] message\n".
  std::vector<std::string> Bodies() const;
  // The lines holding `part`; how many; whether any.
  std::vector<std::string> Grep(std::string_view part) const;
  int Count(std::string_view part) const;
  bool Has(std::string_view part) const;
  // All lines joined.
  std::string All() const;
  // The message parts of the lines at that level ("WARN", "INFO", "DEBUG"), without the date,
  // level and process ID, and without the line end.
  std::vector<std::string> Messages(const std::string& level) const;
  // Every line as its level and message, without the date, the process ID and the line end:
  // "[INFO] message".
  std::vector<std::string> Messages() const;
  void Clear();

  // The next line not yet taken by Next or WaitFor, waiting for it up to the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Takes lines as Next does until one holds `part`; false when none came within the timeout.
  bool WaitFor(std::string_view part, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  mutable Mutex mu_;
  std::condition_variable written_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  std::size_t taken_ GUARDED_BY(mu_) = 0;  // lines handed out by Next
};

// Defined inline, so that a suite needs nothing more than this header.

inline LogCapture::Scope::Scope(int level)
    : capture_(std::make_shared<LogCapture>()), saved_level_(Level()) {
  SetLevel(level);
  SetDestination(capture_);
}

inline LogCapture::Scope::~Scope() {
  ResetDestination();
  SetLevel(saved_level_);
}

inline std::shared_ptr<LogCapture> LogCapture::Install(int level) {
  auto c = std::make_shared<LogCapture>();
  SetLevel(level);
  SetDestination(c);
  return c;
}

inline void LogCapture::Uninstall() {
  ResetDestination();
  SetLevel(kInfo);
}

inline Error LogCapture::Write(std::string_view line) {
  {
    MutexLock lock(&mu_);
    lines_.emplace_back(line);
  }
  written_.notify_all();
  return {};
}

inline std::vector<std::string> LogCapture::Lines() const {
  MutexLock lock(&mu_);
  return lines_;
}

inline std::vector<std::string> LogCapture::Bodies() const {
  static const std::regex header("^[0-9/]{10} [0-9:]{8} ([^ ]+:[0-9]+: )?");
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    out.push_back(std::regex_replace(l, header, "", std::regex_constants::format_first_only));
  }
  return out;
}

inline std::vector<std::string> LogCapture::Grep(std::string_view part) const {
  std::vector<std::string> out;
  for (std::string& line : Lines()) {
    if (line.find(part) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

inline int LogCapture::Count(std::string_view part) const {
  return static_cast<int>(Grep(part).size());
}

inline bool LogCapture::Has(std::string_view part) const { return Count(part) > 0; }

inline std::string LogCapture::All() const {
  std::string out;
  for (const auto& l : Lines()) out += l;
  return out;
}

inline std::vector<std::string> LogCapture::Messages(const std::string& level) const {
  std::vector<std::string> out;
  const std::string tag = "[" + level + "] ";
  for (const std::string& line : Lines()) {
    const auto at = line.find(tag);
    if (at == std::string::npos) continue;
    std::string message = internal::WithoutPid(line.substr(at + tag.size()));
    internal::DropLineEnd(message);
    out.push_back(std::move(message));
  }
  return out;
}

inline std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    const auto level = line.find('[');
    const auto level_end = line.find("] ", level);
    if (level == std::string::npos || level_end == std::string::npos) continue;
    std::string message = line.substr(level, level_end + 2 - level) +
                          internal::WithoutPid(line.substr(level_end + 2));
    internal::DropLineEnd(message);
    out.push_back(std::move(message));
  }
  return out;
}

inline void LogCapture::Clear() {
  MutexLock lock(&mu_);
  lines_.clear();
  taken_ = 0;
}

inline std::optional<std::string> LogCapture::Next(std::chrono::milliseconds timeout) {
  MutexLock lock(&mu_);
  const bool came = lock.WaitUntil(written_, std::chrono::steady_clock::now() + timeout,
                                   [this]() REQUIRES(mu_) { return taken_ < lines_.size(); });
  if (!came) return std::nullopt;
  return lines_[taken_++];
}

inline bool LogCapture::WaitFor(std::string_view part, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto line = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()))) {
    if (line->find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace om::log::testing
