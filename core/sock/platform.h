// The platform twins' part of the socket seam that the shared files call (socket_posix.cpp and
// socket_windows.cpp each define it).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/sock/socket.h"

namespace om::sock::internal {

// What one wait saw: ready, not yet (the time ran out, or a signal interrupted the wait), or a
// failure of the wait itself.
enum class Poll { kReady, kNotYet, kFailed };
// Waits once for `want` for at most `timeout` (none: no limit), in the platform's unit rounded
// up. `*err` gets the error number of a failure.
Poll PollOnce(Handle h, Want want, std::optional<std::chrono::nanoseconds> timeout, int* err);

// The text of a resolver's failure code: "no such host" for a name that is not known, the
// resolver's own text for the rest.
std::string ResolverErrorText(int code);

}  // namespace om::sock::internal
