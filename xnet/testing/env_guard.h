// Sets environment variables for one test and puts the old values back when it ends.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "xnet/testing/sock.h"

namespace om::xnet::testing {

// Each change first records the variable's current state, and the destructor undoes the records.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(const char* name, const std::string& value) {
    Save(name);
    sock::SetEnv(name, value.c_str());
  }
  void Unset(const char* name) {
    Save(name);
    sock::UnsetEnv(name);
  }
  ~EnvGuard() {
    // Newest first, so that a variable changed twice ends at its oldest value: unset, then "1",
    // then "2" goes back to "1" and then to unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        sock::SetEnv(it->name.c_str(), it->value.c_str());
      } else {
        sock::UnsetEnv(it->name.c_str());
      }
    }
  }

 private:
  void Save(const char* name) {
    const char* v = std::getenv(name);
    // Copied, because a later change may invalidate getenv's pointer.
    saved_.push_back({name, v != nullptr, v ? v : ""});
  }
  struct Saved {
    std::string name;
    // Tells an unset variable from an empty one.
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

}  // namespace om::xnet::testing
