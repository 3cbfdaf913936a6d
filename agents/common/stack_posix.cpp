// Stack traces and exception type names from glibc's backtrace and the C++ ABI's demangler.
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "agents/common/panic.h"
#include "core/textfmt/format.h"

namespace om::common {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "binary(mangled+0x1f) [0xaddr]" with the mangled name made readable.
std::string ReadableFrame(const std::string& frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  return frame.substr(0, open + 1) + Demangle(mangled.c_str()) + frame.substr(plus);
}

}  // namespace

std::string CurrentExceptionTypeName() {
  const std::type_info* t = abi::__cxa_current_exception_type();
  return t ? Demangle(t->name()) : "unknown";
}

std::string StackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += fmt::Sprintf("#%d %s", i - 1,
                        symbols ? ReadableFrame(symbols.get()[i])
                                : fmt::Sprintf("[0x%x]", reinterpret_cast<uintptr_t>(frames[i])));
  }
  return out;
}

}  // namespace om::common
