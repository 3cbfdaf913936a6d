// Stack frames on Windows: the return addresses from RtlCaptureStackBackTrace, each shown as its
// module and offset ("om-docdb-control.exe+0x1a2b3"), which addr2line turns into a function and
// line with the exe's debug information; no symbol server or PDB is needed at run time.
#include <windows.h>

#include <cstdint>

#include "agents/common/stack_frames.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"

namespace om::common {
namespace {

std::string Frame(void* pc) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char*>(pc), &module)) {
    return fmt::Sprintf("[0x%x]", reinterpret_cast<uintptr_t>(pc));
  }
  wchar_t path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
  std::string name = win32::Narrow(path, n);
  const auto slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return fmt::Sprintf("%s+0x%x [0x%x]", name,
                      reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(module),
                      reinterpret_cast<uintptr_t>(pc));
}

}  // namespace

int CaptureReturnAddresses(void** out, int max) {
  return ::RtlCaptureStackBackTrace(0, static_cast<DWORD>(max), out, nullptr);
}

std::vector<std::string> FrameTexts(void* const* frames, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Frame(frames[i]));
  return out;
}

}  // namespace om::common
