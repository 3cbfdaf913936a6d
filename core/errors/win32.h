// Helpers for the Windows platform files only (never included by a neutral file): every Windows
// error number reads the same way, UTF-8 text (paths, arguments, environment values) crosses to
// and from the UTF-16 of the wide API here and nowhere else. (Winsock is started by the socket
// seam, core/sock.)
#pragma once

#include <windows.h>
#include <winsock2.h>

#include <string>

namespace om::win32 {

// UTF-8 to the UTF-16 the wide API takes.
inline std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// UTF-16 from the wide API to the UTF-8 the agent keeps its text in.
inline std::string Narrow(const wchar_t* w, std::size_t len) {
  if (len == 0) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(len), s.data(), n, nullptr, nullptr);
  return s;
}
inline std::string Narrow(const std::wstring& w) { return Narrow(w.data(), w.size()); }

// The system's message for a Windows error number (GetLastError, WSAGetLastError), without the
// trailing period and line end; "Windows error N" when the system has none.
inline std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string s = n > 0 && buf ? Narrow(buf, n) : "Windows error " + std::to_string(code);
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.' || s.back() == ' '))
    s.pop_back();
  return s;
}

}  // namespace om::win32
