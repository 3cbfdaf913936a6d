/*
 * Holds one text-forming function under a mutex, the latest stored replacing the one before.
 */
#include "agents/signals/progress.h"

#include <utility>

namespace om::agentsignals {

void ProgressSlot::Store(std::string text) {
  StoreFunc([text = std::move(text)] { return text; });
}

void ProgressSlot::StoreFunc(std::function<std::string()> text) {
  MutexLock lock(&mu_);
  text_ = std::move(text);
}

std::string ProgressSlot::Text() const {
  // Copied so that the call runs unlocked: a slow text holds up no writer.
  std::function<std::string()> text;
  {
    MutexLock lock(&mu_);
    text = text_;
  }
  if (!text) return fmt::Sprint(nullptr);
  try {
    return text();
  } catch (...) {
    return "panic";
  }
}

}  // namespace om::agentsignals
