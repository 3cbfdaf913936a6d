// gzip-compressed reply bodies: Gunzip on the raw input, and on the input compressed by Gzip (which
// must come back unchanged, also as several concatenated members and when fed in pieces); the
// decompressed-size limit holds whatever the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_util.h"
#include "xnet/gzip.h"

namespace {

// The agent's own writer: failing to compress any input is a finding too.
std::string Gzip(std::string_view data, int level) {
  auto packed = om::xnet::Gzip(data, level);
  OM_FUZZ_CHECK(!packed.err);
  return std::move(packed.value);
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
