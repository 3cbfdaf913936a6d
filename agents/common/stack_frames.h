// The platform side of StackTrace (panic.h): the return addresses on the calling thread's stack,
// and each frame as a line of text, one implementation per platform (stack_posix.cpp,
// stack_windows.cpp). StackTrace finds its caller's frame among them, then numbers and joins them.
#pragma once

#include <string>
#include <vector>

namespace om::common {

// The most frames a trace shows.
inline constexpr int kMaxTraceFrames = 63;

// Fills `out` with up to `max` return addresses of the calling thread's stack, innermost first,
// and gives their number. The first ones may belong to the capture itself (this function, a
// sanitizer's interceptor): the caller looks for its own frame.
int CaptureReturnAddresses(void** out, int max);

// The frames as text, one line each: the frame's function where the platform can name it, and
// its address.
std::vector<std::string> FrameTexts(void* const* frames, int n);

}  // namespace om::common
