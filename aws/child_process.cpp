/*
 * Puts how a child run ended into words for errors.
 */
#include "aws/child_process.h"

namespace om::aws {

std::string ChildRun::HowEnded() const {
  return (exited ? "exit status " : "signal ") + std::to_string(status);
}

}  // namespace om::aws
