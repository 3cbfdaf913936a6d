#include "agents/om-docdb-control/agent.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/checkin/api_service.h"
#include "agents/checkin/checkin.h"
#include "agents/checkin/state.h"
#include "agents/common/aggregator/chooser.h"
#include "agents/common/fatal.h"
#include "agents/common/sendstuff/api_vars.h"
#include "agents/eventreporter/api_events.h"
#include "agents/eventreporter/reporter.h"
#include "agents/om-docdb-control/monitor/cluster_monitor.h"
#include "agents/om-docdb-control/monitor/hosts_client.h"
#include "agents/om-docdb-control/options.h"
#include "agents/om-docdb-control/tag_source_slot.h"
#include "agents/prof/profile.h"
#include "agents/signals/exit.h"
#include "agents/signals/startup.h"
#include "agents/sys/api_traffic.h"
#include "agents/sys/locking/lock.h"
#include "agents/sys/locking/paths.h"
#include "agents/sys/missed_ticks.h"
#include "agents/tags/api_tags.h"
#include "api-client/client.h"
#include "aws/docdb_client.h"
#include "aws/ssm.h"
#include "aws/user_agent.h"
#include "core/aggregator/sender.h"
#include "core/chan/defer.h"
#include "core/chan/queue.h"
#include "core/polytick/ticker.h"
#include "core/signals/signals.h"
#include "core/sync/detached_thread.h"
#include "core/telemetry/sample.h"
#include "log/log.h"
#include "xnet/netsetup.h"

namespace om::docdbcontrol {
namespace {

using namespace std::chrono_literals;

// Start-up parks here once a stop has ended it: the signal task is ending the process.
[[noreturn]] void Park() {
  chan::Queue<int> park(1);
  park.Recv();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Everything the tasks share, made once by start-up and alive for the life of the process.
struct Shared {
  Options options;
  const AgentOptions& v = options.values;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<chan::Queue<telemetry::Sample>> samples;
  std::shared_ptr<chan::Queue<api::Event>> events;
  std::shared_ptr<chan::Queue<api::StringMap>> vars;
  std::shared_ptr<chan::Queue<int>> exit_signal;
  TagSourceSlot tag_source;
  std::shared_ptr<agentsignals::StartupGate> gate;
  std::shared_ptr<polytick::Ticker> ticker;
};

Shared& S() {
  static Shared* shared = new Shared();  // never destroyed: tasks run until the process ends
  return *shared;
}

// Starts a long-running task; the process ends without joining it.
template <class F>
void StartTask(F&& body) {
  StartDetachedThread(std::forward<F>(body));
}

void SetUpOptions(int argc, char** argv) {
  Shared& s = S();
  aws::SetUserAgentProduct(kName, kVersion);  // before the first AWS client
  s.options.config.SetParameterStoreFactory(aws::NewSsmParameterStoreFactory());
  SetupHooks hooks;
  hooks.AfterValidation = [&s](Options& o) {
    const AgentOptions& v = o.values;
    api::SetBaseURL(v.api_uri);
    s.client = api::Client::NewClient(v.api_token);
    s.client->SetReadOnly(v.dry_run);
    if (Error err = xnet::NetSetup(v.proxy_uri, v.override_os_certs, v.skip_certs)) {
      common::Fatalln(4, "bad proxy:", err);
    }
    if (v.fetch_config) {
      if (!s.gate->Proceed()) Park();
      auto reply = s.client->Agents.GetConfig(v.host_id, kName);
      if (reply.err) common::Fatalln(7, "failed to get config from the API:", reply.err);
      o.config.SetMultipleWithSource(config::kSourceAPI, reply.value);
    }
  };
  hooks.AfterLogging = [&s](Options&) { s.client->SetLogger(api::NewLogLogger()); };
  Setup(s.options, argc, argv, hooks);
}

void TakeLock() {
  const AgentOptions& v = S().v;
  if (locking::IsSupervisorChild()) return;
  if (Error err = locking::LockProcess(v.lock_dir, fmt::Sprintf("%s_%d", kName, v.host_id))) {
    std::fputs("another instance appears to be running\n", stderr);
    log::Exit(5);
  }
}

// Steps of the clean-up routine, in order; the progress slot tells what it waits for.
bool Cleanup(const signals::Signal&, agentsignals::ProgressSlot& progress) {
  Shared& s = S();
  progress.Store(s.ticker);
  s.ticker->Stop();
  s.ticker->FinishCh().Wait();
  s.samples->Close();
  progress.Store("sendToAggrExited");
  s.exit_signal->Recv();
  if (s.v.enable_cloud_tags) s.tag_source.Close();
  return true;
}

void ReportConfig() {
  Shared& s = S();
  api::ConfigData data;
  for (const auto& [name, opt] : s.options.config.CurrentConfig()) {
    api::ConfigElem elem;
    if (!opt.Sensitive) elem.Value = s.options.config.ShownValue(name, opt.Value);
    elem.Source = opt.Source;
    elem.Sensitive = opt.Sensitive;
    data.Elems.emplace(name, std::move(elem));
  }
  auto reply = s.client->Agents.ReportConfig(s.v.host_id, kName, data);
  if (reply.err) log::Warnf("can't report config to API: %s", reply.err);
}

void StartProfiler() {
  Shared& s = S();
  StartTask([&s] {
    Error err = prof::Profile(*s.client, s.v.host_id, kName, s.v.profiling);
    log::Println(err);
  });
}

void StartCheckinLoop() {
  Shared& s = S();
  auto sub = s.ticker->Subscribe("SendLoop");
  StartTask([sub, token = s.v.api_token, host = s.v.host_id] {
    Defer unsubscribe([&] { sub->Unsubscribe(); });
    checkin::SendLoop(token, host, sub->C());
  });
}

void StartMissedTicksReporter() {
  Shared& s = S();
  auto state = checkin::StartWithTimeout(sys::kMissedTicksName, 0ns);
  auto sub = s.ticker->DrySubscribe(state->Name());
  StartTask([state, sub, &s] {
    checkin::ExitGuard exit_state(state);
    Defer unsubscribe([&] { sub->Unsubscribe(); });
    sys::GetMissedMultiticks(*s.samples, s.v.host_id, kName, {s.ticker});
  });
}

void StartApiTrafficReporter() {
  Shared& s = S();
  auto state = checkin::StartWithTimeout(sys::kApiTrafficName, 0ns);
  auto sub = s.ticker->Subscribe(state->Name());
  StartTask([state, sub, &s] {
    checkin::ExitGuard exit_state(state);
    Defer unsubscribe([&] { sub->Unsubscribe(); });
    sys::GetApiTraffic(*s.samples, s.v.host_id, kName, sub->C(), *state);
  });
}

void StartEventReporter() {
  Shared& s = S();
  checkin::Update("SendEvents", "Started", "");
  auto sub = s.ticker->Subscribe("SendEvents");
  StartTask([sub, &s] {
    Defer exited([] { checkin::Update("SendEvents", "Exited", ""); });
    Defer unsubscribe([&] { sub->Unsubscribe(); });
    eventreporter::ApiEventClient events(s.client->Events);
    eventreporter::ReportEvents(events, *s.events, sub->C());
  });
}

void StartVariableSender() {
  Shared& s = S();
  StartTask([&s] { sendstuff::SendVarsToAPI(*s.vars, *s.client, s.v.host_id, *s.ticker); });
}

void StartTagSyncer() {
  Shared& s = S();
  auto sub = s.ticker->Subscribe("TagSyncer");
  auto syncer = tags::NewSyncer(s.v.host_id, sub, s.client, kTagSyncMode);
  s.tag_source.Fill(syncer->AddSource("CloudTags"));
}

void StartAggregatorSender(std::vector<std::string> addrs) {
  Shared& s = S();
  StartTask([&s, addrs = std::move(addrs)] {
    aggchooser::Options opts;
    opts.start_state = [](const std::string& name) { return checkin::StartWithTimeout(name, 0ns); };
    aggchooser::SendToAggregator(addrs, s.v.aggr_bin_proto, kName, *s.samples, s.exit_signal.get(),
                                 opts);
  });
}

void StartClusterMonitor() {
  Shared& s = S();
  auto state = checkin::StartWithTimeout("MonitorDocumentDBCluster", 0ns);
  auto sub = s.ticker->Subscribe(state->Name());
  agent::ClusterMonitorDeps deps;
  deps.subs = sub;
  deps.poll_interval = s.v.poll_interval;
  deps.hosts = agent::NewHostsClient(s.client);
  deps.events = s.events;
  deps.vars = s.vars;
  deps.tags = s.tag_source.Get();
  deps.state = state;
  deps.host_id = s.v.host_id;
  deps.resolver = aws::NewAwsDocdbResolver();
  StartTask([state, sub, deps = std::move(deps), &s]() mutable {
    checkin::ExitGuard exit_state(state);
    Defer unsubscribe([&] { sub->Unsubscribe(); });
    agent::clusterMonitor monitor(std::move(deps));
    monitor.MonitorCluster();
    // A monitor that ended on its own (no ARN, a bad ARN, AWS refusing) stops the agent through
    // the ordinary exit sequence; one that ended because the ticker stopped needs nothing more.
    if (!s.ticker->Stopped()) signals::SelfInterrupt();
  });
}

}  // namespace

void RunAgent(int argc, char** argv) {
  Shared& s = S();
  // Stops are obeyed from the first moment: until the start-up event has gone out, a stop ends
  // the process at once with nothing more sent to the service.
  s.gate = std::make_shared<agentsignals::StartupGate>(kName, kVersion);
  agentsignals::ServeStandardSignals(s.gate);
  SetUpOptions(argc, argv);
  TakeLock();

  s.samples = std::make_shared<chan::Queue<telemetry::Sample>>(400);
  s.events = std::make_shared<chan::Queue<api::Event>>(40);
  s.vars = std::make_shared<chan::Queue<api::StringMap>>(10);

  s.ticker = polytick::New(1s, 1s);

  log::Printf("%s version %s starting, sending to %v", kName, kVersion, s.v.aggr_uri);

  s.exit_signal = std::make_shared<chan::Queue<int>>(1);
  s.exit_signal->Send(1);

  // The signal task runs from the start (above); from here each step that talks to the service
  // first makes sure no stop has come.
  if (s.v.fetch_config) {
    if (!s.gate->Proceed()) Park();
    ReportConfig();
  }
  if (!s.v.profiling.empty()) StartProfiler();

  checkin::Setup(kName, kVersion, s.options.config.BuildVersion, s.client);
  if (!s.gate->Proceed()) Park();
  checkin::Send(s.v.host_id);
  if (!s.gate->Proceed()) Park();
  checkin::SendStartupEvent(*s.client, s.v.host_id, kName, kVersion);
  // Announced: a stop from now on is the orderly exit, whose shutdown event follows this
  // start-up event.
  agentsignals::ExitSequence exit;
  exit.send_shutdown_event = [&s](const std::string& message) {
    checkin::SendShutdownEvent(*s.client, s.v.host_id, message);
  };
  exit.name = kName;
  exit.version = kVersion;
  exit.cleanup = Cleanup;
  if (!s.gate->Finish(std::move(exit))) Park();

  std::vector<std::string> aggr =
      locking::ReplacePathPartSlice(s.v.aggr_uri, "{RUNDIR}", s.v.run_dir);

  StartCheckinLoop();
  StartMissedTicksReporter();
  StartApiTrafficReporter();
  StartEventReporter();
  StartVariableSender();
  if (s.v.enable_cloud_tags) StartTagSyncer();

  // Normally the start-up token is still there; if a stop has begun and the clean-up took it,
  // start-up waits here until the process ends.
  s.exit_signal->Recv();

  StartAggregatorSender(std::move(aggr));
  StartClusterMonitor();

  Park();
}

}  // namespace om::docdbcontrol
