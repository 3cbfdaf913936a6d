/*
 * Asks the system each time, so a forked child gets its own ID.
 */
#include <unistd.h>

#include "log/log.h"
#include "log/process.h"

namespace om::log {

int Pid() { return static_cast<int>(::getpid()); }

void PrepareStdio() {}

}  // namespace om::log
