/*
 * Makes mangled names readable through the C++ ABI library, keeping the given name when that
 * fails.
 */
#include "agents/common/demangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "agents/common/panic.h"

namespace om::common {

std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string CurrentExceptionTypeName() {
  // Null when no exception is being handled.
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? Demangle(t->name()) : "unknown";
}

}  // namespace om::common
