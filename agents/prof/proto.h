// The protocol-buffer wire format as far as profiles need it: varint fields, length-delimited
// fields (texts and nested messages) and packed repeated integers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace om::prof {

class ProtoWriter {
 public:
  // A varint field, written even when zero (callers leave out zero scalars themselves).
  void Uint64(int field, uint64_t v);
  // Negative values take ten bytes, as int64 fields do on the wire.
  void Int64(int field, int64_t v) { Uint64(field, static_cast<uint64_t>(v)); }
  void Bool(int field, bool v) { Uint64(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view bytes);
  void PackedUint64(int field, std::span<const uint64_t> values);
  void PackedInt64(int field, std::span<const int64_t> values);

  // A nested message, filled by `fill(ProtoWriter&)`.
  template <class F>
  void Message(int field, F&& fill) {
    ProtoWriter nested;
    fill(nested);
    Bytes(field, nested.out_);
  }

  const std::string& bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Key(int field, int wire_type);
  void Varint(uint64_t v);
  std::string out_;
};

}  // namespace om::prof
