// Opened through the wide API, so that a name outside the ANSI code page is found and a failure
// carries the system's own error number (and so its message), then handed to the C runtime.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "core/errors/win32.h"
#include "core/files/open_read.h"

namespace om::files::internal {

std::FILE* OpenForReading(const std::string& path, int* err) {
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *err = static_cast<int>(::GetLastError());
    return nullptr;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd == -1) {
    *err = ERROR_TOO_MANY_OPEN_FILES;
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "rb");
  if (f == nullptr) {
    *err = ERROR_TOO_MANY_OPEN_FILES;
    ::_close(fd);  // closes the handle too
  }
  return f;
}

}  // namespace om::files::internal
