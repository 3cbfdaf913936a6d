#include <algorithm>
#include <string>
#include <vector>

#include "agents/common/panic.h"
#include "agents/common/stack_frames.h"
#include "core/textfmt/format.h"

namespace om::common {
namespace {

// Room for the frames of the capture itself, ahead of StackTrace's caller.
constexpr int kCaptureFrames = 8;

}  // namespace

// Not inlined: the return address below must be the one into StackTrace's caller.
[[gnu::noinline]] std::string StackTrace() {
  // The trace starts at the caller, found by its return address however many frames the capture
  // adds in front (the capture's own, an interceptor's in a sanitized build, none where a call was
  // inlined). Should it be missing, the whole stack is shown rather than a frame lost.
  const void* const caller = __builtin_return_address(0);
  void* frames[kMaxTraceFrames + kCaptureFrames];
  const int n = CaptureReturnAddresses(frames, kMaxTraceFrames + kCaptureFrames);
  const int at = static_cast<int>(std::find(frames, frames + n, caller) - frames);
  const int first = at < n ? at : 0;
  const std::vector<std::string> lines =
      FrameTexts(frames + first, std::min(n - first, kMaxTraceFrames));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += fmt::Sprintf("#%d %s", static_cast<int>(i), lines[i]);
  }
  return out;
}

}  // namespace om::common
