#include "core/signals/signals.h"

#include <stdexcept>

#include "core/chan/queue.h"
#include "core/signals/platform.h"
#include "core/sync/mutex.h"

namespace om::signals {
namespace {

Mutex g_mu;
// Created once and never destroyed: the signal task and the OS receiver use it until the process
// ends.
chan::Queue<Signal>* g_queue GUARDED_BY(g_mu) = nullptr;

}  // namespace

std::string Signal::String() const { return kind == Kind::kTerminate ? "terminated" : "interrupt"; }

void Install() {
  MutexLock lock(&g_mu);
  if (g_queue != nullptr) throw std::logic_error("HandleStandardSignals called twice");
  auto* queue = new chan::Queue<Signal>(1);
  // A signal that finds the queue full is dropped.
  internal::RegisterStandardSignals([queue](const Signal& s) { queue->TrySend(s); });
  g_queue = queue;
}

void Serve(const Handler& handler) {
  chan::Queue<Signal>* queue;
  {
    MutexLock lock(&g_mu);
    queue = g_queue;
  }
  if (queue == nullptr) throw std::logic_error("signals: Serve called before Install");
  for (;;) {
    // The queue is never closed, so Recv always yields a value.
    if (std::optional<Signal> s = queue->Recv()) handler(*s);
  }
}

void HandleStandardSignals(const Handler& handler) {
  Install();
  Serve(handler);
}

bool SelfInterrupt() {
  MutexLock lock(&g_mu);
  if (g_queue == nullptr) return false;
  return g_queue->TrySend(kInterrupt);
}

}  // namespace om::signals
