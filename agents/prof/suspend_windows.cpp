// Thread suspension and listing for the profiles on Windows.
#include "agents/prof/suspend_windows.h"

// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include "agents/prof/stack.h"

namespace om::prof {

std::vector<DWORD> OtherThreadsOfThisProcess() {
  std::vector<DWORD> ids;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  const DWORD pid = ::GetCurrentProcessId();
  const DWORD self = ::GetCurrentThreadId();
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Thread32First(snap, &e); ok; ok = ::Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == pid && e.th32ThreadID != self) ids.push_back(e.th32ThreadID);
    e.dwSize = sizeof e;
  }
  ::CloseHandle(snap);
  return ids;
}

int StackOfSuspendedThread(HANDLE thread, uintptr_t* out, int max) {
  if (::SuspendThread(thread) == static_cast<DWORD>(-1)) return -1;
  // GetThreadContext also waits until the suspension has taken effect (SuspendThread alone
  // only asks for it).
  CONTEXT ctx{};
  ctx.ContextFlags = CONTEXT_FULL;
  int depth = -1;
  if (::GetThreadContext(thread, &ctx)) depth = CaptureInterruptedStack(&ctx, out, max);
  ::ResumeThread(thread);
  return depth;
}

std::string ThreadDescription(HANDLE thread) {
  // Looked up by name: older systems lack the call.
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) return "";
  PWSTR wide = nullptr;
  if (FAILED(get(thread, &wide)) || wide == nullptr) return "";
  std::string name;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n > 1) {
    name.resize(static_cast<size_t>(n));
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), n, nullptr, nullptr);
    name.resize(static_cast<size_t>(n - 1));
  }
  ::LocalFree(wide);
  return name;
}

}  // namespace om::prof
