/*
 * Appends protobuf fields to one string in call order, each as a key followed by a varint or by a
 * length and that many bytes.
 */
#include "agents/prof/proto.h"

namespace om::prof {
namespace {

constexpr int kVarint = 0;
constexpr int kLengthDelimited = 2;

}  // namespace

// Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void ProtoWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void ProtoWriter::Key(int field, int wire_type) {
  Varint((static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wire_type));
}

void ProtoWriter::Uint64(int field, uint64_t v) {
  Key(field, kVarint);
  Varint(v);
}

void ProtoWriter::Bytes(int field, std::string_view bytes) {
  Key(field, kLengthDelimited);
  Varint(bytes.size());
  out_.append(bytes);
}

void ProtoWriter::PackedUint64(int field, std::span<const uint64_t> values) {
  // An empty list leaves no trace, not even a key.
  if (values.empty()) return;
  // Encoded separately because the length in bytes must precede the values.
  ProtoWriter body;
  for (uint64_t v : values) body.Varint(v);
  Bytes(field, body.out_);
}

void ProtoWriter::PackedInt64(int field, std::span<const int64_t> values) {
  if (values.empty()) return;
  ProtoWriter body;
  for (int64_t v : values) body.Varint(static_cast<uint64_t>(v));
  Bytes(field, body.out_);
}

}  // namespace om::prof
