// Runs a step on every way out of a scope, the normal return and a propagating exception alike.
// The guard must be named: an unnamed `Defer(...)` would run its step at once, so the compiler
// refuses it. The step must not throw; one that did would end the process.
#pragma once

#include <utility>

namespace om {

template <class F>
class Defer {
 public:
  [[nodiscard]] explicit Defer(F f) : f_(std::move(f)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() noexcept {
    if (armed_) f_();
  }
  void Cancel() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace om
