#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include "core/textfmt/format.h"

namespace om::log::logfile {
namespace {

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string StampUTC(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

class FileWriter : public Writer {
 public:
  FileWriter(std::string name, Options opts, NowFunc now)
      : name_(std::move(name)), opts_(opts), now_(std::move(now)) {}
  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Open() {
    int fd = ::open(name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return fmt::Errorf("open %s: %s", name_, std::strerror(errno));
    fd_ = fd;
    return {};
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    if (Error err = CheckFile(static_cast<int64_t>(bytes.size()))) return {0, err};
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, fmt::Errorf("write %s: %s", name_, std::strerror(errno))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }

  Error Close() override {
    if (fd_ < 0) return Error::New("invalid argument");
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fmt::Errorf("close %s: %s", name_, std::strerror(errno));
    return {};
  }

 private:
  Error CheckFile(int64_t n) {
    if (fd_ >= 0) {
      struct stat st {};
      if (::stat(name_.c_str(), &st) != 0) {
        // Removed or renamed by someone else: reopen by path below.
        ::close(fd_);
        fd_ = -1;
      } else if (opts_.MaxSize > 0 && static_cast<int64_t>(st.st_size) + n > opts_.MaxSize) {
        ::close(fd_);
        fd_ = -1;
        Rotate(
            std::chrono::system_clock::to_time_t(now_ ? now_() : std::chrono::system_clock::now()));
      }
    }
    if (fd_ < 0) return Open();
    return {};
  }

  void Rotate(std::time_t now) {
    std::optional<std::vector<BackupInfo>> listed;
    if (opts_.MaxBackups >= 1) {
      std::vector<BackupInfo> list = Backups(name_);
      if (static_cast<int>(list.size()) >= opts_.MaxBackups) {
        for (std::size_t i = static_cast<std::size_t>(opts_.MaxBackups) - 1; i < list.size(); ++i) {
          ::unlink(BackupName(name_, list[i]).c_str());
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
    if (next.ts == last_->ts) {
      last_->index++;
      next.index = last_->index;
    } else {
      last_ = next;
    }
    (void)::rename(name_.c_str(), BackupName(name_, next).c_str());
  }

  std::string name_;
  Options opts_;
  NowFunc now_;
  int fd_ = -1;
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
  std::string pattern;
  // Wildcard characters in the directory or file name itself are matched literally.
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += "????????.????*";
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = Slashes(g.gl_pathv[i]);
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      std::string rest = path.substr(prefix.size());
      if (!RE2::FullMatch(rest, kPattern)) continue;
      BackupInfo b;
      auto first = rest.find('.');
      auto second = rest.find('.', first + 1);
      if (second != std::string::npos) {
        // Decimal digits only (the pattern above); an index too large for the integer drops
        // the file.
        const char* first_digit = rest.data() + second + 1;
        const char* end = rest.data() + rest.size();
        if (std::from_chars(first_digit, end, b.index).ec != std::errc()) continue;
        b.ts = rest.substr(0, second);
      } else {
        b.ts = rest;
      }
      out.push_back(std::move(b));
    }
  }
  ::globfree(&g);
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
