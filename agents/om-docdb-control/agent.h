// The running agent: the start-up sequence that turns the parsed options into tasks, the queues
// that join them, and the clean-up routine that stops them in order when a stop signal arrives.
#pragma once

namespace om::docdbcontrol {

// Runs start-up on the calling (main) task and never returns: the process ends through the exit
// sequence, a fatal stop, or the lock failure.
[[noreturn]] void RunAgent(int argc, char** argv);

}  // namespace om::docdbcontrol
