/*
 * Chooses a transport from a network name and an address, and implements the in-memory one. All
 * dummy clients write to one process-wide string, which DummySink copies out; each access to it
 * holds the sink's mutex. Refusals come back as an error in the Result, but an unknown network
 * name throws.
 */
#include "core/aggregator/client.h"

#include <mutex>
#include <stdexcept>

#include "core/sync/mutex.h"

namespace om::aggregator {
namespace {

constexpr std::string_view kDummyAddress = "STA_test_dummy";

struct Sink {
  Mutex mu;
  std::string bytes GUARDED_BY(mu);
};
Sink& TheSink() {
  static Sink* s = new Sink();  // never destroyed: a sender may still write during exit
  return *s;
}

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<std::size_t> Write(std::string_view bytes) override {
    auto& s = TheSink();
    MutexLock lock(&s.mu);
    s.bytes.append(bytes);
    if (!bytes.empty() && bytes.back() != '\n') s.bytes.push_back('\n');
    // The count leaves out the added line feed: "a" stores two bytes and reports 1.
    return {bytes.size(), {}};
  }
};

}  // namespace

const Error& ErrSocketNotSupported() {
  static const Error err = Error::Sentinel("socket type not supported by OS");
  return err;
}

std::string DummySink() {
  auto& s = TheSink();
  MutexLock lock(&s.mu);
  return s.bytes;
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kDummyAddress) {
    auto& s = TheSink();
    {
      MutexLock lock(&s.mu);
      // The sink is shared, so this also discards what a dummy client still in use has written.
      s.bytes.clear();
    }
    return {std::make_unique<DummyClient>(), {}};
  }
  if (network == "auto") network = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return NewUDPClient(network, address);
  }
  if (network == "unix") return {nullptr, ErrSocketNotSupported()};
  throw std::invalid_argument("unsupported network type: " + std::string(network));
}

}  // namespace om::aggregator
