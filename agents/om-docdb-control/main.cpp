#include "agents/om-docdb-control/options.h"
#include "core/chan/queue.h"

int main(int argc, char** argv) {
  om::docdbcontrol::Options options;
  om::docdbcontrol::Setup(options, argc, argv);

  // The start-up task parks for the life of the process: nothing ever writes to this queue.
  om::chan::Queue<int> park(1);
  park.Recv();
  return 0;
}
