/*
 * Copies the process's environment entries into strings, in order, treating a null list as empty.
 */
#include <unistd.h>

#include "config/config.h"

extern char** environ;

namespace om::config {

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace om::config
