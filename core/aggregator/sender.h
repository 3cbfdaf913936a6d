// The senders that drain the sample queue to the aggregator agent: the plain-protocol sender
// (text lines in packets of about 508 bytes), and for the binary protocol the paced packet sender
// (508-byte datagrams spread over the first 725 ms of each second) or the stream sender
// (7735-byte packets written as they come). Each logs its counters every 600 seconds and once more
// when the sample queue has been closed and drained.
//
// Entry points run on the sender's own task until the sample queue is closed and drained. On every
// way out they stop their timers, close the client and, as the very last step, put 1 on the exit
// signal (when one is given).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/aggregator/client.h"
#include "core/chan/queue.h"
#include "core/telemetry/sample.h"
#include "log/log.h"

namespace om::aggregator {

using SampleQueue = chan::Queue<telemetry::Sample>;
using ExitSignal = chan::Queue<int>;

inline constexpr std::size_t kPlainBufferSize = 1016;
inline constexpr std::size_t kPlainFlushSize = 508;
inline constexpr std::size_t kPacketSize = 508;
inline constexpr std::size_t kStreamPacketSize = 7735;

// Clocks of the senders; the defaults are the real ones.
struct SenderOptions {
  // Period of the counter log line.
  std::chrono::nanoseconds report_period = std::chrono::seconds(600);
  // Wall clock for the pacing decisions (default: system_clock::now).
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Wait before the first pacing tick (default: random in [0, 29 ms)).
  std::optional<std::chrono::nanoseconds> start_delay;
};

// Plain protocol. `logger` may be null: then nothing is logged, and a client that cannot be made
// raises std::runtime_error instead of ending the process.
void SendToAggregator(SampleQueue& samples, ExitSignal* exit, const std::string& address,
                      const std::string& name, const log::Logger* logger,
                      const SenderOptions& opts = {});

// Binary protocol: the paced packet sender for a packet-oriented client, else the stream sender.
void SendGobsToAggregator(SampleQueue& samples, ExitSignal* exit, const std::string& address,
                          const std::string& name, const log::Logger* logger,
                          const SenderOptions& opts = {});

// The senders over an open client (which the caller closes).
void sendToAggregatorPlain(SampleQueue& samples, const log::Logger* logger, Client& client,
                           const std::string& name, const SenderOptions& opts = {});
void sendGobsToAggregatorPacket(SampleQueue& samples, const log::Logger* logger, Client& client,
                                const std::string& name, const SenderOptions& opts = {});
void sendGobsToAggregatorStream(SampleQueue& samples, const log::Logger* logger, Client& client,
                                const std::string& name, const SenderOptions& opts = {});

// "agents.<scrubbed name>.metrics_sent.count".
std::string SelfMetricName(const std::string& agent_name);

}  // namespace om::aggregator
