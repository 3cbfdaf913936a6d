/*
 * Writes a log file that replaces itself when it grows too large. Each write first checks the file
 * by its path; a missing file is reopened, and one that would pass the limit is closed, renamed to
 * a backup and opened anew. Backups are recognised by name alone, so the directory listing is the
 * only record that survives between runs. No locking is done here, so callers must not use one
 * writer from several threads at once.
 */
#include "log/logfile/logfile.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/files/path.h"
#include "core/textfmt/format.h"
#include "core/ts/calendar.h"
#include "log/logfile/append_file.h"

namespace om::log::logfile {
namespace {

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Gives a stamp such as "20240102.0304". The seconds are dropped, so rotations within one minute
// share a stamp and need an index.
std::string StampUTC(std::time_t t) {
  const std::tm tm = ts::UtcTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

namespace fs = std::filesystem;

class FileWriter : public Writer {
 public:
  FileWriter(std::string name, Options opts, NowFunc now)
      : name_(std::move(name)), opts_(opts), now_(std::move(now)) {}

  Error Open() {
    auto [file, err] = OpenAppend(name_);
    if (err) return err;
    file_ = std::move(file);
    return {};
  }

  // When the check fails, no bytes are written and no file is held, so the next write tries to
  // open it again.
  Result<std::size_t> Write(std::string_view bytes) override {
    if (Error err = CheckFile(static_cast<int64_t>(bytes.size()))) return {0, err};
    return file_->Write(bytes);
  }

  Error Close() override {
    if (!file_) return Error::New("invalid argument");
    // Moved out first, so a second Close finds no file, whatever the first one returned. A later
    // Write opens the file again.
    auto file = std::move(file_);
    return file->Close();
  }

 private:
  Error CheckFile(int64_t n) {
    if (file_) {
      std::error_code ec;
      const auto size = fs::file_size(files::PathFromUtf8(name_), ec);
      if (ec) {
        // Removed or renamed by someone else: reopen by path below.
        file_.reset();
      } else if (opts_.MaxSize > 0 && static_cast<int64_t>(size) + n > opts_.MaxSize) {
        // The file is let go before the rename, so that Open below starts on the path and not on
        // the renamed backup. A write that lands exactly on MaxSize does not get here.
        file_.reset();
        Rotate(
            std::chrono::system_clock::to_time_t(now_ ? now_() : std::chrono::system_clock::now()));
      }
    }
    if (!file_) return Open();
    return {};
  }

  // Deletes before it renames, leaving MaxBackups - 1 to make room for the new backup. With a
  // limit of 2 and backups 0303 and 0302, deletion starts at position 1, so 0302 goes and 0303
  // stays.
  void Rotate(std::time_t now) {
    std::optional<std::vector<BackupInfo>> listed;
    if (opts_.MaxBackups >= 1) {
      std::vector<BackupInfo> list = Backups(name_);
      if (static_cast<int>(list.size()) >= opts_.MaxBackups) {
        for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < list.size(); ++i) {
          std::error_code ignored;
          fs::remove(files::PathFromUtf8(BackupName(name_, list[i])), ignored);
        }
        list.resize(static_cast<std::size_t>(opts_.MaxBackups) - 1);
      }
      listed = std::move(list);
    }
    BackupInfo next{StampUTC(now), 0};
    if (!last_) {
      if (!listed) listed = Backups(name_);
      last_ = listed->empty() ? BackupInfo{} : listed->front();
    }
    // Within the same minute the index goes one above the last: after ".3" comes ".4".
    if (next.ts == last_->ts) {
      last_->index++;
      next.index = last_->index;
    } else {
      last_ = next;
    }
    std::error_code ignored;  // a failed rename leaves the file to grow; the next write retries
    fs::rename(files::PathFromUtf8(name_), files::PathFromUtf8(BackupName(name_, next)), ignored);
  }

  std::string name_;
  Options opts_;
  NowFunc now_;
  std::unique_ptr<AppendFile> file_;  // none until opened and after a failure
  // The newest backup name, read from the directory at the first rotation and kept in memory from
  // then on. The count therefore goes on even when pruning has deleted the backup it came from.
  std::optional<BackupInfo> last_;
};

}  // namespace

std::string BackupName(const std::string& file_name, const BackupInfo& b) {
  std::string n = file_name + "." + b.ts;
  if (b.index > 0) n += fmt::Sprintf(".%d", b.index);
  return n;
}

std::vector<BackupInfo> Backups(const std::string& file_name) {
  static const RE2 kPattern(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  std::vector<BackupInfo> out;
  const std::string prefix = Slashes(file_name) + ".";
  // The directory is listed and the names are matched here, rather than through a wildcard
  // lister, so that wildcard characters in the directory or file name need no escaping and every
  // platform lists the same way.
  const std::size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::error_code ec;
  for (fs::directory_iterator it(files::PathFromUtf8(dir.empty() ? "." : dir), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string path = dir + files::Utf8Of(it->path().filename());
    // 13 is the length of a stamp without an index: eight digits, a dot and four digits.
    if (path.size() < prefix.size() + 13 || path.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = path.substr(prefix.size());
    if (!RE2::FullMatch(rest, kPattern)) continue;
    BackupInfo b;
    auto first = rest.find('.');
    auto second = rest.find('.', first + 1);
    if (second != std::string::npos) {
      // Decimal digits only (the pattern above); an index too large for the integer drops the
      // file.
      const char* first_digit = rest.data() + second + 1;
      const char* end_digit = rest.data() + rest.size();
      if (std::from_chars(first_digit, end_digit, b.index).ec != std::errc()) continue;
      b.ts = rest.substr(0, second);
    } else {
      b.ts = rest;
    }
    out.push_back(std::move(b));
  }
  // Stamps have a fixed width, so comparing them as text orders them by time. Indexes are compared
  // as numbers, which puts 10 ahead of 2.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

Result<std::unique_ptr<Writer>> New(const std::string& file_name, const Options& opts,
                                    NowFunc now) {
  auto w = std::make_unique<FileWriter>(file_name, opts, std::move(now));
  if (Error err = w->Open()) return {nullptr, err};
  return {std::move(w), {}};
}

}  // namespace om::log::logfile
