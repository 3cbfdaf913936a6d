/*
 * Turns observations into the agent's text lines or into binary packets. The text encoder appends
 * to the caller's string. The binary encoder goes over the observations twice, first to find how
 * many fit and then to write them without further bounds checks, so both passes must take name
 * lengths from NameLen.
 */
#include "core/aggregator/encode.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "core/textfmt/float_text.h"

namespace om::aggregator {
namespace {

// Fills the field from its last byte backwards and returns the position after it; 28 in two bytes
// gives 00 1c.
inline uint8_t* PutBE(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return p + bytes;
}

inline std::size_t NameLen(const telemetry::Observation& o) {
  return std::min(o.Name.size(), kBinaryMaxNameLen);
}

}  // namespace

std::string& encodeObservation(const telemetry::Observation& obs, std::string& buf) {
  if (obs.Host != 0) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, obs.Host);
    buf.append(digits, res.ptr);
    buf.push_back(' ');
  }
  buf.append(obs.Name);
  buf.push_back(' ');
  switch (obs.Type) {
    case telemetry::kCounter:
    case telemetry::kDistribution:
    case telemetry::kGauge:
      buf.append(fmt::FormatFloatPlain(obs.Value));
      break;
    case telemetry::kTiming:
      buf.append(fmt::FormatFloatPlain(obs.Value / 1000));
      buf.append("us");
      break;
    default:
      // The host and name are already in buf when this throws, and they stay there.
      throw std::invalid_argument(std::string("unimplemented type") + static_cast<char>(obs.Type));
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(obs.Type));
  return buf;
}

BinPacket encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                   std::span<uint8_t> buf) {
  const std::size_t cap = std::min(buf.size(), kBinaryMaxPacket);
  std::size_t size = kBinaryHeaderSize;
  std::size_t k = 0;
  for (const auto& o : obs) {
    const std::size_t need = kBinaryRecordOverhead + NameLen(o);
    // Stops at the first misfit even if a later, shorter one would fit, so the caller can resume
    // at index k.
    if (size + need > cap) break;
    size += need;
    ++k;
  }
  if (k == 0) return {};

  uint8_t* p = buf.data();
  p = PutBE(p, size, 2);
  p = PutBE(p, k, 2);
  // The packet has one host and one time stamp, so observations that differ in either must not
  // share a call.
  p = PutBE(p, obs[0].Host, 8);
  p = PutBE(p, obs[0].Timestamp, 4);
  for (std::size_t i = 0; i < k; ++i) {
    const auto& o = obs[i];
    const std::size_t len = NameLen(o);
    p = PutBE(p, std::bit_cast<uint64_t>(o.Value), 8);
    *p++ = o.Type;
    *p++ = static_cast<uint8_t>(len);
    std::memcpy(p, o.Name.data(), len);
    p += len;
  }
  return {k, std::span<const uint8_t>(buf.data(), size)};
}

}  // namespace om::aggregator
