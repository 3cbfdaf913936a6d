#include "agents/prof/profile.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "agents/prof/cpu.h"
#include "agents/prof/heap.h"
#include "agents/prof/threads.h"
#include "agents/prof/waits.h"
#include "api-client/client.h"
#include "core/chan/queue.h"
#include "core/textfmt/duration.h"
#include "core/textfmt/format.h"
#include "log/log.h"

namespace om::prof {
namespace {

using chan::Clock;

// How often the samples of a running CPU profile are moved out of the signal handler's slots.
constexpr auto kCPUCollectEvery = std::chrono::seconds(1);
// Beyond this a pause is as good as endless (and its deadline stays representable).
constexpr auto kLongestPause = std::chrono::hours(24 * 365 * 100);

// Runs an action on every way out of a scope.
class Undo {
 public:
  Undo() = default;
  explicit Undo(std::function<void()> action) : action_(std::move(action)) {}
  Undo(Undo&& o) noexcept : action_(std::exchange(o.action_, nullptr)) {}
  Undo& operator=(Undo&&) = delete;
  void Set(std::function<void()> action) { action_ = std::move(action); }
  ~Undo() {
    if (action_) action_();
  }

 private:
  std::function<void()> action_;
};

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool KnownType(std::string_view type) {
  return type == "cpu" || type == "heap" || type == "block" || type == "mutex" ||
         type == "thread" || type == "threadcreate";
}

// Switches on what the type records while it is profiled; the result switches it off.
Undo SetUp(const std::string& type) {
  if (type == "heap") {
    if (!AllocationHooksLinked()) {
      log::Warnln("prof: allocation hooks not linked into this program; heap profiles are empty");
    }
    const int64_t previous = SetHeapSampleRate(kHeapProfileRate);
    return Undo([previous] { SetHeapSampleRate(previous); });
  }
  if (type == "block") {
    SetBlockProfileRate(kBlockProfileRate);
    return Undo([] { SetBlockProfileRate(0); });
  }
  if (type == "mutex") {
    SetMutexProfileFraction(kMutexProfileFraction);
    return Undo([] { SetMutexProfileFraction(0); });
  }
  if (type == "threadcreate" && !ThreadCreationHooked()) {
    log::Warnln(
        "prof: thread creation hook not linked into this program; threadcreate profiles "
        "are empty");
  }
  return Undo();
}

// Waits for `pause` unless `stop` fires first (then true). While a CPU profile runs, its samples
// are collected about once a second meanwhile.
bool Pause(fmt::Duration pause, chan::Signal& stop, bool collect_cpu) {
  const auto until = Clock::now() + std::min<fmt::Duration>(pause, kLongestPause);
  for (;;) {
    const auto next =
        collect_cpu ? std::min<Clock::time_point>(until, Clock::now() + kCPUCollectEvery) : until;
    if (stop.WaitUntil(next)) return true;
    if (collect_cpu) CollectCPUSamples();
    if (Clock::now() >= until) return false;
  }
}

}  // namespace

const Error& ErrStopped() {
  static const Error err = Error::Sentinel("prof: stopped");
  return err;
}

Uploader ServiceUploader(api::Client& client, uint64_t host_id, std::string agent_name) {
  return [&client, host_id, agent = std::move(agent_name)](const std::string& type,
                                                           const std::string& bytes) {
    return client.Agents.SendProfile(host_id, agent, type, bytes).err;
  };
}

Error WriteProfile(std::string_view type, std::string* out) {
  if (type == "heap") return WriteHeapProfile(out);
  if (type == "block") return WriteBlockProfile(out);
  if (type == "mutex") return WriteMutexProfile(out);
  if (type == "thread") return WriteThreadProfile(out);
  if (type == "threadcreate") return WriteThreadCreateProfile(out);
  return fmt::Errorf("prof: no profile of type %q to write now", type);
}

Error RunProfiling(const std::string& option, const Uploader& upload, chan::Signal* stop) {
  const std::vector<std::string_view> parts = Split(option, '/');
  if (parts.size() != 2) return fmt::Errorf("prof: option '%s' isn't type/duration", option);
  const Result<fmt::Duration> interval = fmt::ParseDuration(parts[1]);
  if (interval.err) {
    return fmt::Errorf("prof: bad duration in option '%s': %v", option, interval.err);
  }
  const std::string type(parts[0]);
  if (!KnownType(type)) return fmt::Errorf("prof: bad profile type in option '%s'", option);
  const Undo set_up = SetUp(type);

  log::Printf("will send %s profile every %v", type, interval.value);

  chan::Signal never;
  chan::Signal& end = stop ? *stop : never;
  const fmt::Duration pause =
      interval.value > fmt::Duration::zero() ? interval.value : fmt::Duration(kMinInterval);
  const bool cpu = type == "cpu";
  std::string buf;  // reused for every profile, emptied after each upload
  for (;;) {
    // Stops the CPU profile this round started if the round ends early.
    Undo cpu_running;
    if (cpu) {
      if (Error err = StartCPUProfile()) {
        return fmt::Errorf("prof: error starting CPU profile: %v", err);
      }
      cpu_running.Set([] {
        std::string discarded;
        // The round ended early: its profile is thrown away, and so is any error writing it.
        (void)StopCPUProfile(&discarded);
      });
    }
    if (Pause(pause, end, cpu)) return ErrStopped();
    const Error written = cpu ? StopCPUProfile(&buf) : WriteProfile(type, &buf);
    if (written) {
      log::Warnln("error writing", type, "profile:", written);
    } else if (Error err = upload(type, buf)) {
      log::Warnln("error sending", type, "profile:", err);
    } else {
      log::Println("sent", type, "profile");
    }
    buf.clear();
  }
}

Error Profile(api::Client& client, uint64_t host_id, const std::string& agent_name,
              const std::string& option) {
  return RunProfiling(option, ServiceUploader(client, host_id, agent_name));
}

}  // namespace om::prof
