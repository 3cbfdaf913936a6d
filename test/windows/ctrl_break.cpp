// Test helper of the Windows smoke: runs a program in a process group of its own on this
// helper's console and, when a line arrives on standard input, presses Ctrl-Break for that group
// (GenerateConsoleCtrlEvent), as a user does in the program's console window. Exits with the
// program's status.
//   ctrl_break.exe <program> [arguments...]
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Ctrl-Break reaches every process attached to the console whose group matches, and this
// helper's own handler keeps it alive in case the system delivers it here too.
BOOL WINAPI Ignore(DWORD) { return TRUE; }

std::wstring Quote(const wchar_t* arg) {
  std::wstring out = L"\"";
  for (const wchar_t* p = arg; *p; ++p) {
    if (*p == L'"') out += L'\\';
    out += *p;
  }
  return out + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: ctrl_break.exe <program> [arguments...]\n", stderr);
    return 2;
  }
  if (::GetConsoleWindow() == nullptr && !::AllocConsole()) {
    std::fprintf(stderr, "ctrl_break: AllocConsole failed: %lu\n", ::GetLastError());
  }
  ::SetConsoleCtrlHandler(Ignore, TRUE);
  std::wstring command;
  for (int i = 1; i < argc; ++i) command += (i > 1 ? L" " : L"") + Quote(argv[i]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "ctrl_break: CreateProcess failed: %lu\n", ::GetLastError());
    return 2;
  }
  char line[16];
  if (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
      std::fprintf(stderr, "ctrl_break: GenerateConsoleCtrlEvent failed: %lu\n", ::GetLastError());
    }
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  return static_cast<int>(status);
}
