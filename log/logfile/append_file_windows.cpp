// Appending on Windows: FILE_APPEND_DATA makes every write land at the end of the file, as
// O_APPEND does, and the handle is binary by nature (no "\n" to "\r\n" translation). The file is
// shared for reading, writing and deletion, so that it can be read, rotated or removed while
// open, as on other platforms.
#include <windows.h>

#include <algorithm>

#include "core/errors/win32.h"
#include "core/textfmt/format.h"
#include "log/logfile/append_file.h"

namespace om::log::logfile {
namespace {

class WinAppendFile final : public AppendFile {
 public:
  WinAppendFile(std::string path, HANDLE h) : path_(std::move(path)), h_(h) {}
  ~WinAppendFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  Result<std::size_t> Write(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 30));
      DWORD n = 0;
      if (!::WriteFile(h_, bytes.data() + done, chunk, &n, nullptr)) {
        return {done, fmt::Errorf("write %s: %s", path_, win32::ErrorText(::GetLastError()))};
      }
      done += n;
    }
    return {done, {}};
  }

  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return Error::New("invalid argument");
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) {
      return fmt::Errorf("close %s: %s", path_, win32::ErrorText(::GetLastError()));
    }
    return {};
  }

 private:
  std::string path_;
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppend(const std::string& path) {
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return {nullptr, fmt::Errorf("open %s: %s", path, win32::ErrorText(::GetLastError()))};
  }
  return {std::make_unique<WinAppendFile>(path, h), {}};
}

}  // namespace om::log::logfile
