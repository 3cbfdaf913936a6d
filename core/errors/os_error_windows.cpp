/*
 * Hands the platform's error numbers to the shared Windows wording helper.
 */
#include "core/errors/os_error.h"
#include "core/errors/win32.h"

namespace om {

std::string OsErrorText(int code) { return win32::ErrorText(static_cast<DWORD>(code)); }

}  // namespace om
