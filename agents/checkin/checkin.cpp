/*
 * Gathers task reports and the agent's process facts in one mutex-guarded registry and sends them
 * to a Service. Setup fills in the facts and the client, Update replaces a task's record, and Send
 * copies everything under the lock and makes the call after releasing it. SendLoop drives Send
 * from a tick queue and picks the next second from a salt. Times come from a replaceable clock
 * with its own mutex, read before the registry lock is taken.
 */
#include "agents/checkin/checkin.h"

#include <ctime>
#include <map>
#include <vector>

#include "core/digest/md5.h"
#include "core/sync/mutex.h"
#include "core/textfmt/format.h"
#include "core/ts/calendar.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace om::checkin {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds d, chan::Signal& wake) override {
    wake.WaitUntil(chan::Clock::now() + d);
  }
};

Mutex g_clock_mu;
std::shared_ptr<Clock>& ClockSlot() REQUIRES(g_clock_mu) {
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}

// The component-wide records (statusMux). Lock order: a state's own lock first.
struct Registry {
  Mutex mu;
  // Keyed by task name, so two states of the same name share one record. An ended task keeps its
  // entry and stays in later check-ins.
  std::map<std::string, api::AgentTaskStatus> task_statuses GUARDED_BY(mu);
  api::AgentStatus self_status GUARDED_BY(mu);
  std::shared_ptr<Service> api_client GUARDED_BY(mu);
  std::string agent_name GUARDED_BY(mu);
};
Registry& Reg() {
  static auto* r = new Registry();  // never destroyed: tasks may report during exit
  return *r;
}

ts::Ts NowTs() { return ts::FromTime(internal::CurrentClock()->Now()); }

// "2006-01-02 15:04:05 +0000 UTC"
std::string UtcText(ts::Ts t) {
  const std::time_t secs = static_cast<std::time_t>(t);
  const std::tm tm = ts::UtcTime(secs);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

api::Event AgentEvent(uint64_t host_id, const char* type, std::string message) {
  api::Event e;
  e.Start = NowTs();
  e.UUID = uuid::Rand();
  e.Host = host_id;
  e.Type = type;
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

namespace internal {

void TEST_SetClock(std::shared_ptr<Clock> clock) {
  MutexLock lock(&g_clock_mu);
  ClockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

// The caller gets shared ownership, so it can read the clock or sleep on it without holding
// `g_clock_mu`, even if the slot is replaced meanwhile.
std::shared_ptr<Clock> CurrentClock() {
  MutexLock lock(&g_clock_mu);
  return ClockSlot();
}

std::string StoredStatus(const std::string& task) {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  auto it = r.task_statuses.find(task);
  return it == r.task_statuses.end() ? std::string() : it->second.Status;
}

void TEST_Reset() {
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  r.task_statuses.clear();
  r.self_status = {};
  r.api_client.reset();
  r.agent_name.clear();
}

uint32_t ScheduleSeed(const std::string& seed, uint64_t host_id) {
  const std::string text = fmt::Sprintf("%s:%d", seed, host_id);
  const std::string d = digest::Md5(text);
  // The cast stops sign extension: where char is signed, a byte 0x80 would otherwise widen to
  // 0xFFFFFF80 and spoil the higher bits.
  const auto byte = [&d](int i) { return uint32_t{static_cast<unsigned char>(d[i])}; };
  return (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
}

}  // namespace internal

void Setup(const std::string& agent_name, const std::string& version,
           const std::string& build_version, std::shared_ptr<Service> client) {
  std::string sha;
  // For "1.9.155 0123abc" the last blank is at 7 and the text from 8 on is taken. A trailing blank
  // gives an empty string, since substr accepts a position equal to the size.
  if (auto blank = build_version.rfind(' '); blank != std::string::npos && blank > 0) {
    sha = build_version.substr(blank + 1);
  }
  const ts::Ts started = NowTs();
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  r.self_status = {};
  r.self_status.Pid = log::Pid();
  r.self_status.Version = version;
  r.self_status.Started = started;
  r.self_status.Sha = sha;
  r.self_status.Ts = started;
  r.api_client = std::move(client);
  r.agent_name = agent_name;
}

std::string Update(const std::string& task, const std::string& status, const std::string& event) {
  const ts::Ts now = NowTs();
  Registry& r = Reg();
  MutexLock lock(&r.mu);
  std::string word = status;
  // The end word depends on the word stored before, so this lookup and the write below share one
  // lock; a report from another thread can't slip in between.
  if (word == "Exited") {
    std::string stored;
    if (auto it = r.task_statuses.find(task); it != r.task_statuses.end()) {
      stored = it->second.Status;
    }
    if (stored.empty() || stored == "Started" || stored == "OK" || stored == "ExitedOK") {
      word = "ExitedOK";
    } else if (stored == "Warn" || stored == "ExitedWarn") {
      word = "ExitedWarn";
    }
  }
  // The whole record is replaced, so an empty `event` erases the message of an earlier warning.
  r.task_statuses[task] = api::AgentTaskStatus{task, word, event, now};
  return word;
}

void Send(uint64_t host_id) {
  const ts::Ts now = NowTs();
  api::AgentStatus status;
  std::shared_ptr<Service> client;
  std::string agent;
  {
    Registry& r = Reg();
    MutexLock lock(&r.mu);
    r.self_status.Ts = now;
    status = r.self_status;
    status.Tasks.emplace();  // an empty list, not null, without tasks
    status.Tasks->reserve(r.task_statuses.size());
    for (const auto& [name, task] : r.task_statuses) status.Tasks->push_back(task);
    // Shared ownership keeps the service alive for the call below, which runs without the lock so
    // that a slow request doesn't hold up tasks calling Update.
    client = r.api_client;
    agent = r.agent_name;
  }
  Reply reply;
  if (client) {
    reply = client->CheckIn(host_id, agent, status);
  } else {
    reply.err = Error::New("no API client set up");
  }
  if (reply.err) {
    log::Warnln("checkin failed:", reply.err);
  } else if (reply.value && reply.value->http.status_code != 200) {
    log::Println("checkin failed with http status", reply.value->http.status_code,
                 reply.value->http.status);
  } else {
    log::Println("checkin OK");
  }
}

void SendLoop(const std::string& seed, uint64_t host_id, polytick::TickQueue& ticks) {
  const uint32_t salt = internal::ScheduleSeed(seed, host_id);
  ts::Ts next = 0;  // nothing scheduled yet
  while (auto tick = ticks.Recv()) {
    // Ticks before the chosen second are dropped. The first one at or after it triggers the
    // check-in, so a missing tick delays it rather than cancelling it.
    if (next != 0 && ts::FromTime(*tick) < next) continue;
    Send(host_id);
    // Read after Send, so a slow request can move the next check-in to a later minute. Rounding up
    // to a full minute turns 1000 into 1059 / 60 * 60 = 1020, while 1020 stays 1020.
    const uint64_t now = NowTs();
    const auto base = static_cast<ts::Ts>((now + 59) / 60 * 60);
    // The salt is the same on every pass, so the change of second from minute to minute comes from
    // `base`.
    next = ts::RandomlyWithinNext(base, 60, {salt});
    log::Debugln("\tCheckin done! Go again at", UtcText(next));
  }
}

void SendStartupEvent(Service& client, uint64_t host_id, const std::string& agent_name,
                      const std::string& version) {
  api::Event e = AgentEvent(host_id, "Agent Startup",
                            fmt::Sprintf("%s starting version %s", agent_name, version));
  if (client.CreateEvent(e).err) {
    log::Println("could not send agent startup event to API");
  } else {
    log::Println("sent agent startup event to API");
  }
}

void SendShutdownEvent(Service& client, uint64_t host_id, const std::string& message) {
  // Logged before the call, so the line is there even when the request fails.
  log::Println("sending shutdown event");
  api::Event e = AgentEvent(host_id, "Agent Shutdown", message);
  if (Error err = client.CreateEvent(e).err) log::Println("could not send shutdown event:", err);
}

}  // namespace om::checkin
