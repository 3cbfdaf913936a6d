// The agent's check-in: one health record per long-running task (see state.h), sent to the
// service with the agent's process facts about once a minute, at a second of the minute that is
// fixed per agent and host but changes from minute to minute. Also the start-up and shutdown
// events.
//
// Start-up path: Setup, one Send, SendStartupEvent; then SendLoop on its own task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agents/checkin/state.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "core/chan/queue.h"
#include "core/errors/error.h"
#include "core/polytick/ticker.h"

namespace om::checkin {

using Reply = om::Result<std::optional<api::ApiResponse>>;

// What the check-in needs of the service (api_service.h adapts the API client).
class Service {
 public:
  virtual ~Service() = default;
  virtual Reply CheckIn(uint64_t host_id, const std::string& agent,
                        const api::AgentStatus& status) = 0;
  virtual Reply CreateEvent(api::Event& event) = 0;
};

// Fills the agent's own facts: Pid, Version, Started (now), Sha (the text after the last blank of
// `build_version` when that blank is not its first character, else empty), Ts. Call once, before
// any check-in.
void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<Service> client);

// Stores the task's status word, event text and time, and gives the word stored: "Exited" becomes
// "ExitedOK" after nothing, "Started", "OK" or "ExitedOK", "ExitedWarn" after "Warn" or
// "ExitedWarn", and stays "Exited" after anything else.
std::string Update(const std::string& task, const std::string& status, const std::string& event);

// One check-in with every task's latest report; the outcome is logged, never retried.
void Send(uint64_t host_id);

// Checks in at the first tick and then once a minute, at the second chosen from `seed` and the
// host; returns when `ticks` ends.
void SendLoop(const std::string& seed, uint64_t host_id, polytick::TickQueue& ticks);

void SendStartupEvent(Service& client, uint64_t host_id, const std::string& agent_name,
                      const std::string& version);
void SendShutdownEvent(Service& client, uint64_t host_id, const std::string& message);

// Time as the check-in and the watchdogs see it; replaced in tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits until `d` has passed on this clock or `wake` fires.
  virtual void Sleep(std::chrono::nanoseconds d, chan::Signal& wake) = 0;
};

namespace internal {
std::shared_ptr<Clock> CurrentClock();
// The status word stored for the task; empty when it has none.
std::string StoredStatus(const std::string& task);

// Test-only: replaces the clock (nullptr puts the system clock back). Set before the states that
// should use it are created.
void TEST_SetClock(std::shared_ptr<Clock> clock);
// Test-only: forgets every task and the agent's facts.
void TEST_Reset();
// The seed of the check-in second: digest bytes 4..7 (big-endian) of MD5("<seed>:<host>").
uint32_t ScheduleSeed(const std::string& seed, uint64_t host_id);
}  // namespace internal

}  // namespace om::checkin
