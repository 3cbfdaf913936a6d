#include "core/errors/os_error.h"

namespace om {

// The platform's own numbers are errno values here.
std::string OsErrorText(int code) { return ErrnoText(code); }

}  // namespace om
