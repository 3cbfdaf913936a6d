// The platform side of StackTrace (panic.h): the calling thread's frames, each as a line of text,
// one implementation per platform (stack_posix.cpp, stack_windows.cpp). StackTrace numbers and
// joins them.
#pragma once

#include <string>
#include <vector>

namespace om::common {

// The most frames a trace shows.
inline constexpr int kMaxTraceFrames = 63;

// The frames of the stack that called StackTrace, innermost first (StackTrace's caller first; this
// function and StackTrace are left out), at most kMaxTraceFrames. Each is the frame's function
// where the platform can name it, and its address.
std::vector<std::string> TraceFrames();

}  // namespace om::common
