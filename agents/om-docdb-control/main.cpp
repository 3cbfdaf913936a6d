#include "agents/common/panic.h"
#include "agents/om-docdb-control/agent.h"
#include "core/signals/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every task inherits the mask and interrupts reach only the
  // signal task's queue.
  om::signals::BlockStandardSignals();
  om::common::RunMainTask([&] { om::docdbcontrol::RunAgent(argc, argv); });
  return 0;
}
