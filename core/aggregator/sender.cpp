#include "core/aggregator/sender.h"

#include <algorithm>
#include <random>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/aggregator/encode.h"
#include "core/aggregator/pacer.h"
#include "core/chan/defer.h"
#include "core/chan/select.h"
#include "core/telemetry/scrub.h"

namespace om::aggregator {
namespace {

using telemetry::Observation;
using telemetry::Sample;

struct Counters {
  int64_t metrics = 0;
  int64_t bytes = 0;
  int64_t writes = 0;
  int64_t write_errors = 0;
  Error last_error;
};

// Format texts of the counter lines; the second of each pair is the exiting form.
constexpr const char* kPlainPeriodic =
    "SendToAggregator(%s): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last "
    "error: %v)";
constexpr const char* kPlainExiting =
    "SendToAggregator(%s) (exiting): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d "
    "(last error: %v)";
constexpr const char* kPacketPeriodic =
    "sendGobsToAggregatorPacket(%s): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d "
    "(last error: %v)";
constexpr const char* kPacketExiting =
    "sendGobsToAggregatorPacket(%s) (exiting): cntMetrics=%d  cntBytes=%d  cntWrites=%d  "
    "cntWriteErrors=%d (last error: %v)";
constexpr const char* kStreamPeriodic =
    "sendGobsToAggregatorStream(%s): cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d "
    "(last error: %v)";
constexpr const char* kStreamExiting =
    "sendGobsToAggregatorStream(%s) (exiting): cntMetrics=%d  cntBytes=%d  cntWrites=%d  "
    "cntWriteErrors=%d (last error: %v)";

void LogCounters(const log::Logger* logger, const char* format, const Client& client,
                 const Counters& c) {
  if (!logger) return;
  logger->Printf(format, client.Addr(), c.metrics, c.bytes, c.writes, c.write_errors, c.last_error);
}

// Adds the count of the sample's own points under the self-metric name, unless the sample is empty
// or the agent has no name.
void AddSelfMetric(Sample& s, const std::string& agent_name, const std::string& metric) {
  if (s.Points.empty() || agent_name.empty()) return;
  s.Put(metric, static_cast<double>(s.Points.size()), telemetry::kCounter);
}

// Packs one sample into binary packets of the buffer's size and writes each of them.
class BinarySender {
 public:
  BinarySender(Client& client, Counters& counters, std::size_t packet_size)
      : client_(client), c_(counters), buf_(packet_size) {}

  void Send(const Sample& s) {
    obs_.clear();
    telemetry::AppendObservations(s, obs_);
    std::span<const Observation> rest(obs_);
    while (!rest.empty()) {
      BinPacket p = encodeObservationsBinbuf(rest, buf_);
      if (p.count == 0) {
        c_.last_error = Error::New("encodeObservationsBinbuf returned 0");
        return;
      }
      const std::size_t len = p.packet.size();
      c_.metrics += static_cast<int64_t>(p.count);
      c_.bytes += static_cast<int64_t>(len);
      c_.writes++;
      auto [n, err] = client_.Write(
          std::string_view(reinterpret_cast<const char*>(p.packet.data()), p.packet.size()));
      if (err) {
        c_.write_errors++;
        c_.last_error = err;
        client_.Reset();
      } else if (n < len) {
        c_.write_errors++;
        c_.last_error = fmt::Errorf(
            "error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", p.count, len, n);
        client_.Reset();
      }
      rest = rest.subspan(p.count);
    }
  }

 private:
  Client& client_;
  Counters& c_;
  std::vector<uint8_t> buf_;  // allocated once, reused for every packet
  std::vector<Observation> obs_;
};

// The common loop: takes samples until the queue is closed and drained, logs the counters on every
// report deadline and, when given, runs `on_tick` on a periodic pacing deadline. Both timers are
// deadlines of this loop, so they stop when it returns.
//
// The pacing deadline is waited for only while `tick_needed` says a tick has work to do, and a tick
// that `tick_idle_at` (given the steady time it falls at) says would do nothing is passed over.
// Ticks skipped either way fall due without waking, keeping the phase, so an idle sender sleeps
// until the next sample or report line, and a busy one ticks as if it had never stopped, less the
// ticks that would have done nothing.
class SenderLoop {
 public:
  SenderLoop(SampleQueue& samples, const log::Logger* logger, const Client& client,
             Counters& counters, const SenderOptions& opts, const char* periodic,
             const char* exiting)
      : samples_(samples),
        logger_(logger),
        client_(client),
        c_(counters),
        opts_(opts),
        periodic_(periodic),
        exiting_(exiting) {}

  template <class OnSample, class OnTick, class TickNeeded, class TickIdleAt>
  void Run(OnSample on_sample, OnTick on_tick, TickNeeded tick_needed, TickIdleAt tick_idle_at,
           std::optional<std::chrono::nanoseconds> tick_period) {
    const auto start = chan::Clock::now();
    auto next_report = start + opts_.report_period;
    std::optional<chan::Clock::time_point> next_tick;
    if (tick_period) next_tick = start + *tick_period;

    bool closed = false;
    chan::Select sel;
    sel.Recv(samples_, [&](std::optional<Sample> s) {
      if (!s) {
        closed = true;
        return;
      }
      on_sample(std::move(*s));
    });
    while (!closed) {
      const bool armed = next_tick && tick_needed();
      // A tick that would find nothing to do at its time is passed over, keeping the phase.
      if (armed) {
        while (tick_idle_at(*next_tick)) *next_tick += *tick_period;
      }
      sel.Until(armed ? std::min(*next_tick, next_report) : next_report);
      sel.Wait();
      // Deadlines are checked after every wake-up, so that a busy queue cannot hold them off.
      const auto now = chan::Clock::now();
      if (next_tick && now >= *next_tick) {
        // A tick that fell due while nothing needed it would have found nothing to do.
        if (armed) on_tick();
        // Ticks missed while busy or idle are dropped, keeping the phase.
        while (*next_tick <= now) *next_tick += *tick_period;
      }
      if (now >= next_report) {
        LogCounters(logger_, periodic_, client_, c_);
        c_ = Counters{};
        while (next_report <= now) next_report += opts_.report_period;
      }
    }
  }

  void LogExiting() { LogCounters(logger_, exiting_, client_, c_); }

 private:
  SampleQueue& samples_;
  const log::Logger* logger_;
  const Client& client_;
  Counters& c_;
  const SenderOptions& opts_;
  const char* periodic_;
  const char* exiting_;
};

std::function<std::chrono::system_clock::time_point()> WallClock(const SenderOptions& opts) {
  if (opts.wall_now) return opts.wall_now;
  return [] { return std::chrono::system_clock::now(); };
}

// Puts the exit token when the returned guard goes out of scope.
auto ExitToken(ExitSignal* exit) {
  return [exit] {
    if (exit) exit->Send(1);
  };
}

// The sender is ending: every sample it will ever send has been written (or its loss counted),
// so a failure closing the socket has nothing left to lose.
void CloseAtEnd(Client& client) { (void)client.Close(); }

std::unique_ptr<Client> OpenClient(const std::string& address, const log::Logger* logger) {
  auto [client, err] = NewClient("auto", address);
  if (err) {
    if (logger) logger->Fatalln("unable to create client for", address, ":", err);
    throw std::runtime_error("unable to create client");
  }
  return std::move(client);
}

}  // namespace

std::string SelfMetricName(const std::string& agent_name) {
  return fmt::Sprintf("agents.%s.metrics_sent.count",
                      telemetry::ScrubMetricNameComponent(agent_name));
}

void SendToAggregator(SampleQueue& samples, ExitSignal* exit, const std::string& address,
                      const std::string& name, const log::Logger* logger,
                      const SenderOptions& opts) {
  Defer put_exit(ExitToken(exit));  // declared first: runs last
  std::unique_ptr<Client> client = OpenClient(address, logger);
  Defer close_client([&] { CloseAtEnd(*client); });
  sendToAggregatorPlain(samples, logger, *client, name, opts);
}

void sendToAggregatorPlain(SampleQueue& samples, const log::Logger* logger, Client& client,
                           const std::string& name, const SenderOptions& opts) {
  if (!client.IsPacketOriented()) {
    throw std::logic_error("plain over unix socket not yet supported");
  }

  const std::string metric = SelfMetricName(name);
  Counters c;
  std::string buf;
  buf.reserve(kPlainBufferSize);
  std::vector<Observation> obs;

  auto write = [&] {
    c.bytes += static_cast<int64_t>(buf.size());
    c.writes++;
    auto [n, err] = client.Write(buf);
    if (err) {
      c.write_errors++;
      c.last_error = err;
    } else if (n < buf.size()) {
      c.write_errors++;
      c.last_error = fmt::Errorf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                                 buf.size(), n);
    }
    buf.clear();
  };

  SenderLoop loop(samples, logger, client, c, opts, kPlainPeriodic, kPlainExiting);
  loop.Run(
      [&](Sample s) {
        if (s.Points.empty()) return;
        AddSelfMetric(s, name, metric);
        obs.clear();
        telemetry::AppendObservations(s, obs);
        for (const auto& o : obs) {
          encodeObservation(o, buf);
          c.metrics++;
          if (buf.size() >= kPlainFlushSize) {
            write();  // this packet ends without a line feed
          } else {
            buf.push_back('\n');
          }
        }
        if (!buf.empty()) write();
      },
      [] {}, [] { return false; }, [](chan::Clock::time_point) { return false; }, std::nullopt);
  loop.LogExiting();
}

void sendGobsToAggregatorStream(SampleQueue& samples, const log::Logger* logger, Client& client,
                                const std::string& name, const SenderOptions& opts) {
  const std::string metric = SelfMetricName(name);
  Counters c;
  BinarySender bin(client, c, kStreamPacketSize);
  SenderLoop loop(samples, logger, client, c, opts, kStreamPeriodic, kStreamExiting);
  loop.Run(
      [&](Sample s) {
        AddSelfMetric(s, name, metric);
        bin.Send(s);
      },
      [] {}, [] { return false; }, [](chan::Clock::time_point) { return false; }, std::nullopt);
  loop.LogExiting();
}

void sendGobsToAggregatorPacket(SampleQueue& samples, const log::Logger* logger, Client& client,
                                const std::string& name, const SenderOptions& opts) {
  const std::string metric = SelfMetricName(name);
  const auto wall_now = WallClock(opts);
  Counters c;
  BinarySender bin(client, c, kPacketSize);
  Pacer pacer([&](Sample& s) { bin.Send(s); });

  std::chrono::nanoseconds delay;
  if (opts.start_delay) {
    delay = *opts.start_delay;
  } else {
    std::mt19937_64 rng(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int64_t> dist(0, Pacer::kTick.count() - 1);
    delay = std::chrono::nanoseconds(dist(rng));
  }
  std::this_thread::sleep_for(delay);

  SenderLoop loop(samples, logger, client, c, opts, kPacketPeriodic, kPacketExiting);
  loop.Run(
      [&](Sample s) {
        AddSelfMetric(s, name, metric);
        pacer.OnSample(std::move(s), wall_now());
      },
      [&] { pacer.OnTick(wall_now()); }, [&] { return pacer.Pending() != 0; },
      [&](chan::Clock::time_point tick) {
        // The wall time the tick will read, from the steady time it falls at.
        return Pacer::TickIdleAt(wall_now() + (tick - chan::Clock::now()));
      },
      Pacer::kTick);
  pacer.Flush(true, {});
  loop.LogExiting();
}

void SendGobsToAggregator(SampleQueue& samples, ExitSignal* exit, const std::string& address,
                          const std::string& name, const log::Logger* logger,
                          const SenderOptions& opts) {
  Defer put_exit(ExitToken(exit));  // declared first: runs last
  std::unique_ptr<Client> client = OpenClient(address, logger);
  Defer close_client([&] { CloseAtEnd(*client); });
  if (client->IsPacketOriented()) {
    sendGobsToAggregatorPacket(samples, logger, *client, name, opts);
  } else {
    sendGobsToAggregatorStream(samples, logger, *client, name, opts);
  }
}

}  // namespace om::aggregator
