// gzip-compressed reply bodies: Gunzip on the raw input, and on the input compressed here (which
// must come back unchanged, also as several concatenated members and when fed in pieces); the
// decompressed-size limit holds whatever the input.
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

// Large enough for any input the fuzzer makes to come back whole; a bomb in the input meets it.
constexpr std::size_t kLimit = 4u << 20;

// The inflater fed in pieces of the given size gives what one call on the whole gives.
om::Result<std::string> InPieces(std::string_view in, std::size_t piece, std::size_t limit) {
  om::xnet::GzipInflater inflater(limit);
  std::string out;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    if (om::Error e = inflater.Write(in.substr(at, piece), &out)) return {{}, e};
  }
  if (om::Error e = inflater.Finish()) return {{}, e};
  return {std::move(out), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto raw = om::xnet::Gunzip(in, kLimit);
  const std::size_t piece = size > 1 ? 1 + data[size - 1] % 7 : 1;
  auto pieces = InPieces(in, piece, kLimit);
  OM_FUZZ_CHECK(raw.err.message() == pieces.err.message() && raw.value == pieces.value);
  if (raw.err) {
    OM_FUZZ_CHECK(!raw.err.message().empty());
  } else {
    OM_FUZZ_CHECK(raw.value.size() <= kLimit);
    // A tighter limit is met, never passed.
    if (!raw.value.empty()) {
      auto tight = om::xnet::Gunzip(in, raw.value.size() - 1);
      OM_FUZZ_CHECK(tight.err &&
                    tight.err.message().find("decompresses to more than") != std::string::npos);
    }
    // What decompressed once decompresses the same after a round of our own compression.
    auto again = om::xnet::Gunzip(Gzip(raw.value, 1), kLimit);
    OM_FUZZ_CHECK(!again.err && again.value == raw.value);
  }

  const int level = size > 0 ? data[0] % 10 : 6;
  const std::string packed = Gzip(in, level);
  auto back = om::xnet::Gunzip(packed, kLimit);
  OM_FUZZ_CHECK(!back.err && back.value == in);
  const std::size_t half = size / 2;
  auto two =
      om::xnet::Gunzip(Gzip(in.substr(0, half), level) + Gzip(in.substr(half), level), kLimit);
  OM_FUZZ_CHECK(!two.err && two.value == in);
  // A member cut short is reported, never taken as complete.
  if (packed.size() > 1) {
    auto cut = om::xnet::Gunzip(std::string_view(packed).substr(0, packed.size() - 1), kLimit);
    OM_FUZZ_CHECK(cut.err);
  }
  return 0;
}
