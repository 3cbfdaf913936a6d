// The tag-source slot: the holder of the "CloudTags" source queue of the tag syncer. Start-up
// fills it (with cloud tags on), the cluster monitor takes its content when it starts, and the
// clean-up routine closes what it holds. A stop that arrives right after the start-up event runs
// the clean-up while start-up is still filling the slot, so the two meet under a lock, and a queue
// that arrives after the close is closed at once: the tag syncer ends either way.
#pragma once

#include <memory>
#include <utility>

#include "agents/tags/syncer.h"
#include "core/sync/mutex.h"

namespace om::docdbcontrol {

class TagSourceSlot {
 public:
  void Fill(std::shared_ptr<tags::SourceQueue> queue) {
    MutexLock lock(&mu_);
    if (closed_) queue->Close();
    queue_ = std::move(queue);
  }
  // The queue held now; none before Fill.
  std::shared_ptr<tags::SourceQueue> Get() {
    MutexLock lock(&mu_);
    return queue_;
  }
  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
    if (queue_) queue_->Close();
  }

 private:
  Mutex mu_;
  std::shared_ptr<tags::SourceQueue> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace om::docdbcontrol
