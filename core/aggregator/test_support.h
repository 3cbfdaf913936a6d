// Helpers shared by the unit tests of the aggregator transports and senders: a UDP listener on
// loopback that captures datagrams, a decoder of binary packets, and a log destination that keeps
// the lines.
#pragma once

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chan/queue.h"
#include "log/log.h"

namespace om::aggregator::testing {

// Number of open file descriptors (handles, on Windows) of this process.
int OpenFdCount();

// A datagram socket bound to a loopback port: `port`, or one chosen by the system when 0. ok() is
// false when the port is taken.
class UdpListener {
 public:
  explicit UdpListener(bool ipv6 = false, int port = 0);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next datagram, or nullopt when none arrives within the timeout.
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Every datagram already delivered.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto d = Recv(std::chrono::milliseconds(0))) out.push_back(*d);
    return out;
  }

 private:
  int fd_ = -1;  // a Winsock handle on Windows, which fits in an int
  int port_ = 0;
};

struct DecodedRecord {
  double value;
  uint8_t type;
  std::string name;
};
struct DecodedPacket {
  uint16_t length = 0;
  uint16_t count = 0;
  uint64_t host = 0;
  uint32_t ts = 0;
  std::vector<DecodedRecord> records;
  bool valid = false;  // the length field, the count and the records agree with the bytes
};

inline uint64_t ReadBE(const std::string& b, std::size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

inline DecodedPacket DecodePacket(const std::string& b) {
  DecodedPacket p;
  if (b.size() < 16) return p;
  p.length = static_cast<uint16_t>(ReadBE(b, 0, 2));
  p.count = static_cast<uint16_t>(ReadBE(b, 2, 2));
  p.host = ReadBE(b, 4, 8);
  p.ts = static_cast<uint32_t>(ReadBE(b, 12, 4));
  std::size_t at = 16;
  for (int i = 0; i < p.count; ++i) {
    if (at + 10 > b.size()) return p;
    DecodedRecord r;
    r.value = std::bit_cast<double>(ReadBE(b, at, 8));
    r.type = static_cast<uint8_t>(b[at + 8]);
    std::size_t len = static_cast<uint8_t>(b[at + 9]);
    if (at + 10 + len > b.size()) return p;
    r.name = b.substr(at + 10, len);
    p.records.push_back(r);
    at += 10 + len;
  }
  p.valid = at == b.size() && p.length == b.size();
  return p;
}

// Keeps every log line and lets a test wait for the next one.
class CaptureLog : public log::Destination {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    queue_.TrySend(std::string(line));
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The next line not yet taken, waiting up to the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string line;
    if (queue_.RecvUntil(line, chan::Clock::now() + timeout) != chan::RecvStatus::kValue) {
      return std::nullopt;
    }
    return line;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  chan::Queue<std::string> queue_{1000};
};

// Sends log lines to a CaptureLog for the life of the guard.
class ScopedCaptureLog {
 public:
  ScopedCaptureLog() : log_(std::make_shared<CaptureLog>()) { log::SetDestination(log_); }
  ~ScopedCaptureLog() { log::ResetDestination(); }
  CaptureLog& operator*() { return *log_; }
  CaptureLog* operator->() { return log_.get(); }

 private:
  std::shared_ptr<CaptureLog> log_;
};

}  // namespace om::aggregator::testing
