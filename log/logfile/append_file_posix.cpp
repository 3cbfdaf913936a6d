/*
 * Appends bytes to a file through a POSIX descriptor. OpenAppend opens it and hands it to the
 * writer object, which owns it until Close or destruction.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/errors/os_error.h"
#include "core/textfmt/format.h"
#include "log/logfile/append_file.h"

namespace om::log::logfile {
namespace {

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixAppendFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // The system may take only part of the bytes: if 5000 of 8192 went out, the next round
      // starts at offset 5000. An interrupted call wrote nothing and is repeated.
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, fmt::Errorf("write %s: %s", path_, OsErrorText(errno))};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, {}};
  }

  Error Close() override {
    if (fd_ < 0) return Error::New("invalid argument");
    int fd = fd_;
    // Cleared before closing, so that neither a second Close nor the destructor closes a number
    // the system may have reused.
    fd_ = -1;
    if (::close(fd) != 0) return fmt::Errorf("close %s: %s", path_, OsErrorText(errno));
    return {};
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return {nullptr, fmt::Errorf("open %s: %s", path, OsErrorText(errno))};
  return {std::make_unique<PosixAppendFile>(path, fd), {}};
}

}  // namespace om::log::logfile
