// Thread suspension and listing for the profiles on Windows.
#include "agents/prof/suspend_windows.h"

// After windows.h, whose types it uses.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>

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

void UnwindTables::Refresh() {
  modules_.clear();
  std::vector<HMODULE> handles(256);
  DWORD needed = 0;
  HANDLE self = ::GetCurrentProcess();
  for (;;) {
    const DWORD have = static_cast<DWORD>(handles.size() * sizeof(HMODULE));
    if (!::K32EnumProcessModules(self, handles.data(), have, &needed)) return;
    if (needed <= have) break;
    handles.resize(needed / sizeof(HMODULE));
  }
  handles.resize(needed / sizeof(HMODULE));
  for (HMODULE h : handles) {
    const auto base = reinterpret_cast<uintptr_t>(h);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) continue;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
      continue;
    }
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (dir.VirtualAddress == 0 || dir.Size < sizeof(RUNTIME_FUNCTION)) continue;
    Module m;
    m.base = base;
    m.end = base + nt->OptionalHeader.SizeOfImage;
    m.table = reinterpret_cast<const RUNTIME_FUNCTION*>(base + dir.VirtualAddress);
    m.count = dir.Size / sizeof(RUNTIME_FUNCTION);
    modules_.push_back(m);
  }
  std::sort(modules_.begin(), modules_.end(),
            [](const Module& a, const Module& b) { return a.base < b.base; });
}

const RUNTIME_FUNCTION* UnwindTables::Lookup(uintptr_t pc, uintptr_t* image_base) const {
  auto m = std::upper_bound(modules_.begin(), modules_.end(), pc,
                            [](uintptr_t v, const Module& mod) { return v < mod.base; });
  if (m == modules_.begin()) return nullptr;
  --m;
  if (pc >= m->end) return nullptr;
  // The entries are sorted by start and do not overlap.
  const auto rva = static_cast<DWORD>(pc - m->base);
  const RUNTIME_FUNCTION* last = m->table + m->count;
  const RUNTIME_FUNCTION* f = std::upper_bound(
      m->table, last, rva, [](DWORD v, const RUNTIME_FUNCTION& e) { return v < e.BeginAddress; });
  if (f == m->table) return nullptr;
  --f;
  if (rva >= f->EndAddress) return nullptr;
  *image_base = m->base;
  return f;
}

int UnwindFromContext(const CONTEXT& context, const UnwindTables* tables, uintptr_t* out, int max) {
  if (max <= 0) return 0;
  CONTEXT ctx = context;
  int written = 0;
  while (written < max && ctx.Rip != 0) {
    // The interrupted instruction is stored plus one, the return addresses as they are.
    out[written] = static_cast<uintptr_t>(ctx.Rip) + (written == 0 ? 1 : 0);
    ++written;
    const DWORD64 pc = ctx.Rip;
    const DWORD64 sp = ctx.Rsp;
    uintptr_t image_base = 0;
    PRUNTIME_FUNCTION fn = nullptr;
    if (tables != nullptr) {
      fn = const_cast<PRUNTIME_FUNCTION>(tables->Lookup(pc, &image_base));
    } else {
      DWORD64 base = 0;
      fn = ::RtlLookupFunctionEntry(pc, &base, nullptr);
      image_base = static_cast<uintptr_t>(base);
    }
    if (fn == nullptr) {
      // Only the interrupted frame may be a leaf function (no table entry, nothing pushed): its
      // return address is on top of the stack. Further out, code without unwind tables cannot
      // be walked through.
      if (written > 1 || sp == 0 || sp % 8 != 0) break;
      ctx.Rip = *reinterpret_cast<const DWORD64*>(sp);
      ctx.Rsp = sp + 8;
    } else {
      // Reads only the unwind information and the stack.
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, pc, fn, &ctx, &handler_data, &establisher,
                         nullptr);
    }
    // A stack only grows outwards as it unwinds; anything else is a broken frame.
    if (ctx.Rsp <= sp) break;
  }
  return written;
}

int StackOfSuspendedThread(HANDLE thread, const UnwindTables& tables, uintptr_t* out, int max) {
  if (::SuspendThread(thread) == static_cast<DWORD>(-1)) return -1;
  // GetThreadContext also waits until the suspension has taken effect (SuspendThread alone
  // only asks for it).
  CONTEXT ctx{};
  ctx.ContextFlags = CONTEXT_FULL;
  int depth = -1;
  if (::GetThreadContext(thread, &ctx)) depth = UnwindFromContext(ctx, &tables, out, max);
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
