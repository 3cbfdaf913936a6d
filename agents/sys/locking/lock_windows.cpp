// The lock file on Windows: kernel32's byte-range LockFile on the file's first 4 GiB, refused at
// once while another handle holds it (in this process or another) and dropped by the system when
// the holding process ends. LockFile is looked up by name the first time it is needed. The file
// is opened for reading and created with the read-only attribute, the counterpart of mode 0400.
#include <windows.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/paths.h"
#include "core/errors/os_error.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::locking {
namespace {

using LockFileFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD);

// The open lock file, kept until the process ends.
HANDLE g_lock_file = INVALID_HANDLE_VALUE;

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

Error MkdirAll(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path p(win32::Widen(dir));
  std::filesystem::create_directories(p, ec);
  if (ec && !std::filesystem::is_directory(p)) {
    // The C++ library reports some failures as errno values and others as Windows errors.
    return fmt::Errorf("mkdir %s: %s", dir, ErrorCodeText(ec));
  }
  return {};
}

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

Error LockProcess(const std::string& dir, const std::string& name) {
  if (Error err = MkdirAll(dir)) {
    log::Fatalf("error creating locking directory (%s): %s", dir, err);
  }
  const std::string path = JoinPath({dir, name});
  HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return fmt::Errorf("open %s: %s", path, win32::ErrorText(::GetLastError()));
  }
  if (Error err = LockFileNoBlock(reinterpret_cast<FileHandle>(h))) {
    // Not kept: a lock this process already holds stays with its own handle.
    ::CloseHandle(h);
    return err;
  }
  g_lock_file = h;
  return {};
}

}  // namespace om::locking
