// Stack traces on Windows: the frames' return addresses from RtlCaptureStackBackTrace, each shown
// as its module and offset ("om-docdb-control.exe+0x1a2b3"), which addr2line turns into a
// function and line with the exe's debug information; no symbol server or PDB is needed at run
// time. Exception type names come from the C++ ABI's demangler, as on other platforms.
#include <cxxabi.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "agents/common/panic.h"
#include "core/textfmt/format.h"

namespace om::common {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string Frame(void* pc) {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char*>(pc), &module)) {
    return fmt::Sprintf("[0x%x]", reinterpret_cast<uintptr_t>(pc));
  }
  char path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameA(module, path, MAX_PATH);
  std::string name(path, n);
  const auto slash = name.find_last_of("\\/");
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return fmt::Sprintf("%s+0x%x [0x%x]", name,
                      reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(module),
                      reinterpret_cast<uintptr_t>(pc));
}

}  // namespace

std::string CurrentExceptionTypeName() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? Demangle(t->name()) : "unknown";
}

std::string StackTrace() {
  void* frames[64];
  // Frame 0 is this function.
  const USHORT n = ::RtlCaptureStackBackTrace(1, 63, frames, nullptr);
  std::string out;
  for (USHORT i = 0; i < n; ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::Sprintf("#%d %s", static_cast<int>(i), Frame(frames[i]));
  }
  return out;
}

}  // namespace om::common
