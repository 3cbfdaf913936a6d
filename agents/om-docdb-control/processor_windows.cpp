#include <windows.h>

#include "agents/om-docdb-control/options.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"

namespace om::docdbcontrol {

Result<std::vector<int>> AllowedProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    return {{}, fmt::Errorf("GetProcessAffinityMask: %s", win32::ErrorText(::GetLastError()))};
  }
  std::vector<int> out;
  for (int cpu = 0; cpu < static_cast<int>(8 * sizeof process); ++cpu) {
    if (process & (DWORD_PTR{1} << cpu)) out.push_back(cpu);
  }
  return {std::move(out), {}};
}

// Called on the start-up task before any other task exists. The affinity is the process's, so
// tasks started later run on the same processor.
Error RunOnlyOnProcessor(int cpu) {
  if (!::SetProcessAffinityMask(::GetCurrentProcess(), DWORD_PTR{1} << cpu)) {
    return fmt::Errorf("SetProcessAffinityMask: %s", win32::ErrorText(::GetLastError()));
  }
  return {};
}

}  // namespace om::docdbcontrol
