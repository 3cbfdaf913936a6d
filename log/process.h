// The process-wide facts the log needs from the operating system, one implementation per
// platform: the process ID (declared in log.h as Pid) and standard streams that pass bytes through
// unchanged.
#pragma once

namespace om::log {

// Makes standard output and standard error write bytes as given: on Windows they would otherwise
// turn every "\n" into "\r\n", and the usage texts and log lines must be the same everywhere.
// Nothing to do on POSIX systems. Runs at static initialisation of the log, before main.
void PrepareStdio();

}  // namespace om::log
