// The tag-source slot: the holder of the "CloudTags" source queue of the tag syncer. Start-up
// fills it (with cloud tags on), the cluster monitor takes its content when it starts, and the
// clean-up routine closes what it holds. A stop that arrives right after the start-up event runs
// the clean-up while start-up is still filling the slot, so the two meet under a lock, and a queue
// that arrives after the close is closed at once: the tag syncer ends either way.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "agents/tags/syncer.h"

namespace om::docdbcontrol {

class TagSourceSlot {
 public:
  void Fill(std::shared_ptr<tags::SourceQueue> queue) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) queue->Close();
    queue_ = std::move(queue);
  }
  // The queue held now; none before Fill.
  std::shared_ptr<tags::SourceQueue> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    if (queue_) queue_->Close();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<tags::SourceQueue> queue_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
};

}  // namespace om::docdbcontrol
