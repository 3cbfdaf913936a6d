// The wide command line and environment, converted to UTF-8 (win32::Narrow).
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "core/errors/win32.h"
#include "core/procenv/procenv.h"

namespace om::procenv {

std::vector<std::string> CommandLine(int, const char* const*) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return args;
  for (int i = 0; i < n; ++i) args.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> Get(const std::string& name) {
  const std::wstring wname = win32::Widen(name);
  std::wstring value(64, L'\0');
  while (true) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Set to the empty string, or not set at all.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::Narrow(value);
    }
    value.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

}  // namespace om::procenv
