/*
 * Copies the C runtime's argument and environment strings into strings the caller owns.
 */
#include <cstdlib>

#include "core/procenv/procenv.h"

namespace om::procenv {

std::vector<std::string> CommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> Get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later setenv may invalidate v; a variable set to nothing gives an empty
  // string, not nullopt.
  return std::string(v);
}

}  // namespace om::procenv
