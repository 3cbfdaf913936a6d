// The two wire encodings the aggregator agent accepts: one plain text line per observation, and
// binary packets that carry a run of observations of one sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/telemetry/sample.h"

namespace om::aggregator {

// Appends the observation's plain line, without a line end, and returns the buffer:
// "[host ]name value type", the host only when it is not 0, the value in plain shortest decimal
// (never an exponent). A 't' value is written divided by 1000 and followed by "us". A type code
// other than 'c', 'd', 'g', 't' is a programming error of the producer: std::invalid_argument
// with "unimplemented type" followed by the code.
std::string& encodeObservation(const telemetry::Observation& obs, std::string& buf);

// Packet layout, all integers big-endian:
//   header (16 bytes): total length u16, count u16, host of the first observation u64,
//                      time stamp of the first observation u32
//   per observation:   value as IEEE 754 binary64 bits u64, type u8, name length u8, name bytes
inline constexpr std::size_t kBinaryHeaderSize = 16;
inline constexpr std::size_t kBinaryRecordOverhead = 10;
// The length byte cannot say more: a longer name is cut to its first 255 bytes.
inline constexpr std::size_t kBinaryMaxNameLen = 255;
// The length field cannot say more: a larger buffer is used only up to this size.
inline constexpr std::size_t kBinaryMaxPacket = 65535;

struct BinPacket {
  std::size_t count = 0;            // observations packed
  std::span<const uint8_t> packet;  // the first bytes of the buffer; empty when count is 0
};

// Writes one packet holding the longest prefix of `obs` that fits into `buf` (its size is the
// packet size limit) and returns how many were packed. 0 means the first observation alone does
// not fit (its name is longer than the limit less 26 bytes); the buffer is then untouched.
BinPacket encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                   std::span<uint8_t> buf);

}  // namespace om::aggregator
