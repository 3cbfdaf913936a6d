// The lock file on Windows: kernel32's byte-range LockFile on the file's first 4 GiB, refused at
// once while another handle holds it (in this process or another) and dropped by the system when
// the holding process ends. LockFile is looked up by name the first time it is needed. The file
// is opened for reading and created with the read-only attribute, the counterpart of mode 0400.
#include <windows.h>

#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/lock_file.h"
#include "core/errors/win32.h"

namespace om::locking {
namespace {

using LockFileFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD);

LockFileFn FindLockFile() {
  static LockFileFn fn = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr) return LockFileFn{};
    return reinterpret_cast<LockFileFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "LockFile")));
  }();
  return fn;
}

}  // namespace

// A handle without security attributes is not inherited by child processes.
FileHandle OpenLockFile(const std::string& path, int* os_error) {
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *os_error = static_cast<int>(::GetLastError());
    return -1;
  }
  return reinterpret_cast<FileHandle>(h);
}

void CloseLockFile(FileHandle file) { ::CloseHandle(reinterpret_cast<HANDLE>(file)); }

Error LockFileNoBlock(FileHandle file) {
  const LockFileFn lock_file = FindLockFile();
  HANDLE h = reinterpret_cast<HANDLE>(file);
  if (lock_file == nullptr || h == INVALID_HANDLE_VALUE || h == nullptr) {
    return Error::New("Cannot lock file");
  }
  // Offset 0 (low, high), length 2^32 (low 0, high 1).
  if (!lock_file(h, 0, 0, 0, 1)) return Error::New("Cannot lock file");
  return {};
}

}  // namespace om::locking
