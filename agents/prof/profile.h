// The profile task: with the agent's `profiling` option "<type>/<interval>" it captures one profile
// of that type per interval and uploads it to the service, for as long as the process runs.
//
// Types: "cpu" (CPU time of every thread over the interval), "heap" (sampled allocations, live
// and cumulative), "block" (where tasks waited on the project's queues and conditions), "mutex"
// (contended locks of the project), "thread" (every thread's stack at the moment of capture) and
// "threadcreate" (the stacks that created threads). Each profile is gzip-compressed profile.proto.
//
// An interval of zero or less would send profiles back to back; the task pauses kMinInterval
// between profiles instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace om::api {
class Client;
}
namespace om::chan {
class Signal;
}

namespace om::prof {

inline constexpr std::chrono::seconds kMinInterval{1};

// Sends one profile of a type; the error, if any, is logged and the next interval goes on.
using Uploader = std::function<Error(const std::string& type, const std::string& bytes)>;

// Uploads to the agent's profile resource at the service (SendProfile).
Uploader ServiceUploader(api::Client& client, uint64_t host_id, std::string agent_name);

// The agent's profile task. Checks the option, logs the plan, then captures and uploads for as
// long as the process runs; returns only with an error. Whatever it switched on for its type is
// switched off again on the way out.
Error Profile(api::Client& client, uint64_t host_id, const std::string& agent_name,
              const std::string& option);

// The same loop with the upload given. When `stop` is given and fires, the loop ends at once and
// returns ErrStopped().
Error RunProfiling(const std::string& option, const Uploader& upload, chan::Signal* stop = nullptr);

// "prof: stopped".
const Error& ErrStopped();

// Writes the current profile of a type taken at a moment (every type but "cpu") into `out`,
// replacing what it held. An unknown type is an error.
Error WriteProfile(std::string_view type, std::string* out);

}  // namespace om::prof
