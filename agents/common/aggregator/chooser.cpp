/*
 * Tries the addresses in order, probing each with a throwaway client, and hands the sample queue
 * to the gob or plain sender on the first whose probe succeeds. That sender runs inside this call,
 * so the normal way out is the return within the loop; running off the end of the list is fatal.
 */
#include "agents/common/aggregator/chooser.h"

#include <thread>

#include "core/aggregator/client.h"
#include "core/chan/defer.h"
#include "log/log.h"

namespace om::aggchooser {

namespace {

// A client for the address that takes a zero-byte write; closed again whatever the probe gave.
Error Probe(const std::string& addr) {
  auto [client, err] = aggregator::NewClient("auto", addr);
  if (err) return err;
  Error probe = client->Write("").err;
  (void)client->Close();  // the probe's verdict stands; the client is dropped either way
  return probe;
}

}  // namespace

void SendToAggregator(const std::vector<std::string>& addrs, bool binary, const std::string& name,
                      aggregator::SampleQueue& samples, aggregator::ExitSignal* exit,
                      const Options& opts) {
  std::shared_ptr<checkin::State> state;
  if (opts.start_state) state = opts.start_state(kStateName);
  // Declared ahead of the loop so that the return after the sender also reports the exit; the
  // state is null when no factory was given.
  Defer exit_state([&] {
    if (state) state->Exit();
  });

  const auto start = std::chrono::steady_clock::now();
  static const log::Logger logger;
  for (const std::string& addr : addrs) {
    for (;;) {
      Error err = Probe(addr);
      if (!err) {
        log::Printf("Using aggregator URI %s", addr);
        if (binary) {
          aggregator::SendGobsToAggregator(samples, exit, addr, name, &logger, opts.sender);
        } else {
          aggregator::SendToAggregator(samples, exit, addr, name, &logger, opts.sender);
        }
        return;
      }
      // Tested after the probe, so even a spent budget leaves each address one attempt. With the
      // defaults and probes that fail at once, tries fall at about 0, 300, ... 3900 ms, and the
      // one near 4200 ms gives up.
      if (err.Is(aggregator::ErrSocketNotSupported()) ||
          std::chrono::steady_clock::now() - start >= opts.budget) {
        log::Printf("Ignoring aggregator URI %s: %v", addr, err);
        break;
      }
      std::this_thread::sleep_for(opts.retry_wait);
    }
  }
  log::Fatalln("No valid aggregator URIs");
}

}  // namespace om::aggchooser
