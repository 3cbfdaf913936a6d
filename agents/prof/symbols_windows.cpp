// Code addresses on Windows are named by their module and offset ("om-docdb-control.exe+0x1a2b"):
// one mapping per loaded module, from the process's module list. pprof, given the exe with its
// debug information, turns the offsets into functions and lines. Names read from the exe's own
// symbols are not done here.
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include <vector>

#include "agents/prof/symbols.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"

namespace om::prof {

struct Symbolizer::Object {
  std::string path;
  uint64_t low = 0, high = 0;
};

Symbolizer::Symbolizer() {
  std::vector<HMODULE> modules(256);
  DWORD needed = 0;
  HANDLE self = ::GetCurrentProcess();
  for (;;) {
    const DWORD have = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
    if (!::K32EnumProcessModules(self, modules.data(), have, &needed)) return;
    if (needed <= have) break;
    modules.resize(needed / sizeof(HMODULE));
  }
  modules.resize(needed / sizeof(HMODULE));
  for (HMODULE m : modules) {
    MODULEINFO info{};
    if (!::K32GetModuleInformation(self, m, &info, sizeof info)) continue;
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetModuleFileNameW(m, path, MAX_PATH);
    Object obj;
    obj.path = win32::Narrow(path, n);
    obj.low = reinterpret_cast<uintptr_t>(info.lpBaseOfDll);
    obj.high = obj.low + info.SizeOfImage;
    mappings_.push_back({obj.low, obj.high, 0, obj.path});
    objects_.push_back(std::move(obj));
  }
}

Symbolizer::~Symbolizer() = default;

SymbolInfo Symbolizer::Lookup(uintptr_t pc) const {
  SymbolInfo info;
  for (size_t i = 0; i < objects_.size(); ++i) {
    const Object& obj = objects_[i];
    if (pc < obj.low || pc >= obj.high) continue;
    info.mapping = static_cast<int>(i);
    std::string base = obj.path;
    const auto slash = base.find_last_of("\\/");
    if (slash != std::string::npos) base.erase(0, slash + 1);
    info.name = fmt::Sprintf("%s+0x%x", base, pc - obj.low);
    return info;
  }
  info.name = fmt::Sprintf("0x%x", pc);
  return info;
}

}  // namespace om::prof
