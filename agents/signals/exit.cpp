/*
 * Runs the shutdown event and the clean-up routine on detached threads and waits for both against
 * one common deadline. Each thread reports through a signal held by shared pointer, so it can
 * carry on after the wait is over. The outcomes become two markers, which go into the final log
 * line and back to the caller. The test entry point runs this sequence from the standard signals
 * and then ends the process.
 */
#include "agents/signals/exit.h"

#include <atomic>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "agents/common/panic.h"
#include "core/chan/defer.h"
#include "core/chan/select.h"
#include "core/sync/detached_thread.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::agentsignals {
namespace {

// What the clean-up task leaves for the exit handler; shared because the task may outlive the
// handler's wait.
struct CleanupState {
  // Fired after the two flags are settled, so the waiter reads them only once this has been
  // received.
  chan::Signal done;
  std::atomic<bool> result{false};
  std::atomic<bool> panicked{false};
};

}  // namespace

ExitMarkers RunExitSequence(const signals::Signal& signal, const ExitSequence& seq,
                            std::shared_ptr<ProgressSlot> progress) {
  // Fixed before either thread starts, so time spent on one task is not granted again to the
  // other.
  const chan::Clock::time_point deadline = chan::Clock::now() + seq.deadline;

  auto event_done = std::make_shared<chan::Signal>();
  // Everything is captured by value because this thread may outlive the call and the caller's
  // `seq`.
  StartDetachedThread([event_done, send = seq.send_shutdown_event,
                       message = fmt::Sprintf("%s %s stopped: signal received (%s)", seq.name,
                                              seq.version, signal)] {
    Defer report([&] { event_done->Fire(); });
    if (send) send(message);
  });

  std::shared_ptr<CleanupState> cleanup;
  if (seq.cleanup) {
    cleanup = std::make_shared<CleanupState>();
    StartDetachedThread([cleanup, routine = seq.cleanup, signal, progress] {
      // Fires when the body is left, after the catch block, so a panic is logged before the final
      // line can be written.
      Defer report([&] { cleanup->done.Fire(); });
      try {
        cleanup->result = routine(signal, *progress);
      } catch (...) {
        cleanup->panicked = true;
        log::Printf("EXIT CLEANUP PANIC: %v\n%s", common::PanicText(std::current_exception()),
                    common::StackTrace());
      }
    });
  }

  // The event marker starts as the timeout and is replaced only when the event is done, so the
  // deadline branch has just the extra marker to set.
  ExitMarkers markers{"[event:timeout]", ""};
  bool event_pending = true;
  bool cleanup_pending = cleanup != nullptr;
  while (event_pending || cleanup_pending) {
    // Built anew each round with only the unfinished tasks, so a signal already received is not
    // selected again.
    chan::Select select;
    if (event_pending) {
      select.Recv(*event_done, [&](std::optional<chan::Unit>) {
        event_pending = false;
        markers.event = "[event:sent]";
      });
    }
    if (cleanup_pending) {
      select.Recv(cleanup->done, [&](std::optional<chan::Unit>) {
        cleanup_pending = false;
        // The panic is tested first: a routine that threw left `result` false and would otherwise
        // show as dirty.
        markers.extra = cleanup->panicked ? "[extra:panic]"
                        : cleanup->result ? "[extra:clean]"
                                          : "[extra:dirty]";
      });
    }
    select.Until(deadline);
    // A negative result means the deadline passed. The progress text is read only now, so it shows
    // the step the routine is stuck in.
    if (select.Wait() < 0) {
      if (cleanup_pending) markers.extra = "[extra:timeout:" + progress->Text() + "]";
      break;
    }
  }

  // The last line of the log: tasks still running until the process ends log nothing after it.
  log::PrintlnLast(seq.name, "version", seq.version, "exiting on", signal, markers.event,
                   markers.extra);
  return markers;
}

void TEST_HandleStandardSignals(ExitSequence seq) {
  auto progress = std::make_shared<ProgressSlot>();
  signals::HandleStandardSignals([&](const signals::Signal& signal) {
    RunExitSequence(signal, seq, progress);
    log::Exit(0);
  });
}

}  // namespace om::agentsignals
