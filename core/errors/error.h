// The error value every operation returns beside its result. Empty means success; otherwise it
// holds one message. A few distinguished errors are single shared values compared by identity.
// Both Error and Result must be used: a deliberate drop is written `(void)` with the reason.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace om {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // An error with a message. The message must not be empty.
  static Error New(std::string message) { return Error(std::make_shared<Rep>(std::move(message))); }

  // A distinguished error: create it once (as a function-local static) and compare with Is().
  static Error Sentinel(std::string message) { return New(std::move(message)); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when there IS an error

  // The message; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return rep_ ? rep_->message : empty;
  }
  // The same message, named like the rest of the system's text forms.
  const std::string& String() const { return message(); }

  // Identity comparison: true for copies of the same error value, and for an error made by
  // wrapping one (at any depth), so a caller still recognises a distinguished error after a
  // layer added its context.
  bool Is(const Error& other) const {
    if (other.rep_ == nullptr) return false;
    for (const Rep* r = rep_.get(); r != nullptr; r = r->wrapped.get()) {
      if (r == other.rep_.get()) return true;
    }
    return false;
  }

  // A new error whose message is "<prefix><this message>"; it Is() this error too.
  Error Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    return Error(std::make_shared<Rep>(std::string(prefix) + message(), rep_));
  }

 private:
  struct Rep {
    explicit Rep(std::string m, std::shared_ptr<const Rep> w = nullptr)
        : message(std::move(m)), wrapped(std::move(w)) {}
    std::string message;
    std::shared_ptr<const Rep> wrapped;  // the error this one wraps, if any
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A result beside its error, for operations that produce a value.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace om
