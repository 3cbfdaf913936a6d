#include <string>
#include <vector>

#include "agents/common/panic.h"
#include "agents/om-docdb-control/agent.h"
#include "core/procenv/procenv.h"
#include "core/signals/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every task inherits the mask and interrupts reach only the
  // signal task's queue.
  om::signals::BlockStandardSignals();
  // The arguments as UTF-8 (on Windows from the wide command line, not the ANSI `argv`); they
  // live as long as the process.
  static const std::vector<std::string> args = om::procenv::CommandLine(argc, argv);
  static std::vector<char*> utf8_argv;
  for (const std::string& a : args) utf8_argv.push_back(const_cast<char*>(a.c_str()));
  utf8_argv.push_back(nullptr);
  om::common::RunMainTask(
      [] { om::docdbcontrol::RunAgent(static_cast<int>(args.size()), utf8_argv.data()); });
  return 0;
}
