// The operating system's part of the signal queue, one implementation per platform.
#pragma once

#include <functional>

#include "core/signals/signals.h"

namespace om::signals::internal {

// Arranges that every interrupt and terminate signal of the process is passed to `deliver`, on a
// thread of the implementation's own, and that neither signal ends the process. Called once.
void RegisterStandardSignals(std::function<void(const Signal&)> deliver);

}  // namespace om::signals::internal
