// The unix-domain stream transport on Windows. The agent never chooses it (the aggregator's
// client refuses unix sockets on every platform), and Winsock refuses AF_UNIX streams on the
// systems the agent runs on, so every connect fails the way a failed connect does elsewhere.
#include <mutex>
#include <optional>

#include "core/aggregator/client.h"

namespace om::aggregator {
namespace {

class UnixClient final : public Client {
 public:
  explicit UnixClient(std::string path) : dst_(std::move(path)) {}

  std::string Addr() const override {
    std::lock_guard<std::mutex> lock(mux_);
    return dst_ ? *dst_ : std::string("<nil>");
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mux_);
    dst_.reset();
    return {};
  }

  bool IsPacketOriented() const override { return false; }
  void Reset() override {}

  Result<std::size_t> Write(std::string_view) override {
    std::lock_guard<std::mutex> lock(mux_);
    if (!dst_) return {0, Error::New("UnixClient.Write: closed")};
    return {0, Error::New("UnixClient.Write: cannot connect")};
  }

 private:
  mutable std::mutex mux_;
  std::optional<std::string> dst_;  // forgotten by Close
};

}  // namespace

std::unique_ptr<Client> NewUnixClient(std::string path) {
  return std::make_unique<UnixClient>(std::move(path));
}

}  // namespace om::aggregator
