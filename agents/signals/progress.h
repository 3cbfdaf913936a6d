// The progress slot of the exit sequence: the clean-up routine stores what it is waiting for, and
// the exit handler shows its text form should the clean-up run out of time. One writer and one
// reader may use it at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/sync/mutex.h"
#include "core/textfmt/format.h"

namespace om::agentsignals {

class ProgressSlot {
 public:
  // Stores a plain text ("sendToAggrExited").
  void Store(std::string text);
  // Stores a value whose text form (its String()) is taken only when it is shown, so that it
  // describes the value at that moment (the shared ticker lists the subscriptions still open).
  template <class T>
  requires fmt::HasString<T>
  void Store(std::shared_ptr<T> value) {
    StoreFunc([value] { return std::string(value->String()); });
  }
  // Stores a function that forms the text when it is shown.
  void StoreFunc(std::function<std::string()> text);

  // The text form as Print writes it: "<nil>" while empty, "panic" when forming it throws.
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::function<std::string()> text_ GUARDED_BY(mu_);
};

}  // namespace om::agentsignals
