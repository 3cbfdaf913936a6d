// For tests: the binary aggregator packet read back into its fields, to check what an encoder or a
// sender wrote.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace om::aggregator::testing {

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

}  // namespace om::aggregator::testing
