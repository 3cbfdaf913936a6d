/*
 * Supplies the process ID and switches standard output and error to binary mode; standard input
 * keeps its mode.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "log/log.h"
#include "log/process.h"

namespace om::log {

int Pid() { return static_cast<int>(::GetCurrentProcessId()); }

void PrepareStdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace om::log
