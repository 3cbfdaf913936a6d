// The process environment on Windows, read from the wide block so that values outside the ANSI
// code page arrive as UTF-8. Entries starting with "=" (the per-drive current directories the
// system keeps there) are not variables and are left out.
#include <windows.h>

#include "config/config.h"
#include "core/errors/win32.h"

namespace om::config {

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::size_t len = std::wcslen(e);
    if (e[0] != L'=') out.push_back(win32::Narrow(e, len));
    e += len + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace om::config
