// For tests: a log destination that keeps every line written to it, so that a test can look at
// what a component logged.
//
//   LogCapture::Scope logs(log::kDebug);      // installed for the scope, then standard error again
//   ...
//   EXPECT_TRUE(logs->Has("checkin OK"));
//
// or, in a fixture, LogCapture::Install() in SetUp and LogCapture::Uninstall() in TearDown.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace om::log::testing {

class LogCapture : public Destination {
 public:
  // Installs a capture at `level` for the life of the scope; the destination and level in force
  // before come back at its end.
  class Scope {
   public:
    explicit Scope(int level = kInfo)
        : capture_(std::make_shared<LogCapture>()), saved_level_(Level()) {
      SetLevel(level);
      SetDestination(capture_);
    }
    ~Scope() {
      ResetDestination();
      SetLevel(saved_level_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    LogCapture* operator->() const { return capture_.get(); }
    LogCapture& operator*() const { return *capture_; }

   private:
    std::shared_ptr<LogCapture> capture_;
    int saved_level_;
  };

  // Installs a capture at `level` until Uninstall, which puts standard error and INFO back.
  static std::shared_ptr<LogCapture> Install(int level = kDebug) {
    auto c = std::make_shared<LogCapture>();
    SetLevel(level);
    SetDestination(c);
    return c;
  }
  static void Uninstall() {
    ResetDestination();
    SetLevel(kInfo);
  }

  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return {};
  }

  // Every line as written: date, level, process ID, message and line end.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines holding `part`.
  std::vector<std::string> Grep(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  int Count(std::string_view part) const { return static_cast<int>(Grep(part).size()); }
  bool Has(std::string_view part) const { return Count(part) > 0; }
  // All lines joined.
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  // The message parts of the lines at that level ("WARN", "INFO", "DEBUG"), without the date,
  // level and process ID, and without the line end.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    const std::string tag = "[" + level + "] ";
    for (const std::string& line : Lines()) {
      auto at = line.find(tag);
      if (at == std::string::npos) continue;
      std::string rest = line.substr(at + tag.size());
      if (rest.rfind("pid[", 0) == 0) rest = rest.substr(rest.find("] ") + 2);
      if (!rest.empty() && rest.back() == '\n') rest.pop_back();
      out.push_back(rest);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace om::log::testing
