// gzip-compressed reply bodies: Gunzip on the raw input, and on the input compressed here (which
// must come back unchanged, also as several concatenated members).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "xnet/gzip.h"

namespace {

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    __builtin_trap();
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto raw = om::xnet::Gunzip(in);
  if (raw.err) {
    OM_FUZZ_CHECK(!raw.err.message().empty());
  } else {
    // What decompressed once decompresses the same after a round of our own compression.
    auto again = om::xnet::Gunzip(Gzip(raw.value, 1));
    OM_FUZZ_CHECK(!again.err && again.value == raw.value);
  }

  const int level = size > 0 ? data[0] % 10 : 6;
  const std::string packed = Gzip(in, level);
  auto back = om::xnet::Gunzip(packed);
  OM_FUZZ_CHECK(!back.err && back.value == in);
  const std::size_t half = size / 2;
  auto two = om::xnet::Gunzip(Gzip(in.substr(0, half), level) + Gzip(in.substr(half), level));
  OM_FUZZ_CHECK(!two.err && two.value == in);
  // A member cut short is reported, never taken as complete.
  if (packed.size() > 1) {
    auto cut = om::xnet::Gunzip(std::string_view(packed).substr(0, packed.size() - 1));
    OM_FUZZ_CHECK(cut.err);
  }
  return 0;
}
