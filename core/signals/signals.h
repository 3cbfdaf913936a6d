// The process's stop requests: the interrupt and terminate signals of the operating system and an
// interrupt the agent raises itself. They arrive in one queue of capacity 1 (later arrivals are
// dropped while it is full) and are handed, one at a time, to the handler of the one task that
// called HandleStandardSignals. The signals never end the process by themselves.
//
//   int main() {
//     signals::BlockStandardSignals();  // first, before any thread starts
//     StartDetachedThread([] { signals::HandleStandardSignals(on_stop); });
//     ...
//   }
#pragma once

#include <functional>
#include <string>

namespace om::signals {

struct Signal {
  enum class Kind { kInterrupt, kTerminate };
  Kind kind = Kind::kInterrupt;

  // "interrupt" or "terminated".
  std::string String() const;
  bool operator==(const Signal&) const = default;
};

inline constexpr Signal kInterrupt{Signal::Kind::kInterrupt};
inline constexpr Signal kTerminate{Signal::Kind::kTerminate};

using Handler = std::function<void(const Signal&)>;

// Keeps the interrupt and terminate signals off the calling thread and every thread it starts
// afterwards, so that they are received only by the signal task. Call it first thing in main.
// (Without it the signals are still caught, but may interrupt a blocking call on any thread.)
void BlockStandardSignals();

// Calls `start` with the interrupt and terminate signals kept off the calling thread, then gives
// the thread its previous mask back: a thread that `start` creates begins with the signals blocked.
// For threads that may be started before main has called BlockStandardSignals (at static
// initialisation), which would otherwise receive the signals.
void WithStandardSignalsBlocked(const std::function<void()>& start);

// Creates the signal queue and registers both standard signals to be delivered into it, then
// receives them one at a time for as long as the process lives and calls the handler with each
// on the calling thread. Never returns. A second call is a programming error: it throws
// std::logic_error("HandleStandardSignals called twice"), which ends the process when the call
// runs on a task of its own.
[[noreturn]] void HandleStandardSignals(const Handler& handler);

// The two halves of HandleStandardSignals, for a caller that must know the signals are registered
// before it goes on: Install creates the queue and registers the signals (throwing as above when
// the queue exists); Serve receives from it forever (std::logic_error when nothing was installed).
void Install();
[[noreturn]] void Serve(const Handler& handler);

// Puts an interrupt into the queue without waiting. False when the queue is full or no handler
// has been installed yet.
bool SelfInterrupt();

}  // namespace om::signals
