// Stack frames from glibc's backtrace, each named by backtrace_symbols with its mangled name made
// readable.
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "agents/common/demangle.h"
#include "agents/common/stack_frames.h"
#include "core/textfmt/format.h"

namespace om::common {
namespace {

// "binary(mangled+0x1f) [0xaddr]" with the mangled name made readable.
std::string ReadableFrame(const std::string& frame) {
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  return frame.substr(0, open + 1) + Demangle(mangled.c_str()) + frame.substr(plus);
}

}  // namespace

int CaptureReturnAddresses(void** out, int max) { return ::backtrace(out, max); }

std::vector<std::string> FrameTexts(void* const* frames, int n) {
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(symbols ? ReadableFrame(symbols.get()[i])
                          : fmt::Sprintf("[0x%x]", reinterpret_cast<uintptr_t>(frames[i])));
  }
  return out;
}

}  // namespace om::common
