// The process environment on Windows, read from the wide block so that values outside the ANSI
// code page arrive as UTF-8. Entries starting with "=" (the per-drive current directories the
// system keeps there) are not variables and are left out.
#include <windows.h>

#include "config/config.h"

namespace om::config {
namespace {

std::string Narrow(const wchar_t* w, std::size_t len) {
  if (len == 0) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0';) {
    const std::size_t len = std::wcslen(e);
    if (e[0] != L'=') out.push_back(Narrow(e, len));
    e += len + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace om::config
