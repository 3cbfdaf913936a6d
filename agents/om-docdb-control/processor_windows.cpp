#include <windows.h>

#include "agents/om-docdb-control/options.h"
#include "core/errors/win32.h"
#include "core/textfmt/format.h"

namespace om::docdbcontrol {

// Called on the start-up task before any other task exists. The affinity is the process's, so
// tasks started later run on the same processor.
Error RestrictToOneProcessor() {
  DWORD_PTR process = 0, system = 0;
  if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
    return fmt::Errorf("GetProcessAffinityMask: %s", win32::ErrorText(::GetLastError()));
  }
  if (process == 0) return Error::New("GetProcessAffinityMask: no processor in the mask");
  const DWORD_PTR lowest = process & (~process + 1);
  if (!::SetProcessAffinityMask(::GetCurrentProcess(), lowest)) {
    return fmt::Errorf("SetProcessAffinityMask: %s", win32::ErrorText(::GetLastError()));
  }
  return {};
}

}  // namespace om::docdbcontrol
