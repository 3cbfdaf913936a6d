/*
 * Runs the gzip writer and the streaming inflater against each other: inputs packed by Gzip, some
 * then cut, corrupted or extended, go back through GzipInflater whole or in pieces. The error text
 * has to be the same however the input was split. The remaining tests cover the memory bound while
 * inflating, the compression levels and the growth rule of AppendBounded.
 */
#include "xnet/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace om::xnet {
namespace {

// The writer's bytes at its default level.
std::string Packed(const std::string& plain) { return Gzip(plain).value; }

// No limit: the inputs are the test's own.
std::string Inflated(const std::string& packed) { return Gunzip(packed, SIZE_MAX).value; }

// The inflater fed in pieces of `piece` bytes.
Result<std::string> InPieces(const std::string& in, std::size_t piece, std::size_t limit) {
  GzipInflater inflater(limit);
  std::string out;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    if (Error e = inflater.Write(std::string_view(in).substr(at, piece), &out)) return {{}, e};
  }
  // Some errors show only here: a cut member or a lone byte after the last one looks to Write like
  // input still to be continued.
  if (Error e = inflater.Finish()) return {{}, e};
  return {std::move(out), {}};
}

TEST(GzipTest, StreamsAndLimits) {
  const std::string a(3000, 'a'), b = "second member";
  const std::string two = Packed(a) + Packed(b);
  struct Case {
    std::string name, in;
    std::size_t limit;
    std::string want, want_err;
  };
  // The two members hold 3000 + 13 = 3013 bytes, so a limit of 3013 passes and 3012 fails. The
  // corrupt case keeps the ten-byte gzip header and puts 0xff after it, whose low bits select a
  // deflate block type that does not exist.
  const Case cases[] = {
      {"two members", two, 1 << 20, a + b, ""},
      {"exactly the limit", two, a.size() + b.size(), a + b, ""},
      {"one byte over the limit", two, a.size() + b.size() - 1, "",
       "gzip: body decompresses to more than 3012 bytes"},
      {"empty body", "", 10, "", ""},
      {"trailing byte that begins no member", Packed(b) + "x", 100, "", "gzip: invalid header"},
      {"half a magic number at the end", Packed(b) + "\x1f", 100, "", "gzip: invalid header"},
      {"not gzip", "plain text", 100, "", "gzip: invalid header"},
      {"member cut short", Packed(a).substr(0, 20), 1 << 20, "", "unexpected EOF"},
      {"corrupt data", Packed(b).substr(0, 10) + std::string(20, '\xff'), 100, "",
       "gzip: invalid block type"},
  };
  for (const auto& c : cases) {
    // One-byte pieces split the magic number between two writes; the last size exceeds the input,
    // so everything goes in with one Write.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.in.size() + 1}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      auto r = InPieces(c.in, piece, c.limit);
      EXPECT_EQ(r.err.message(), c.want_err);
      if (c.want_err.empty()) {
        EXPECT_EQ(r.value, c.want);
      }
    }
    auto whole = Gunzip(c.in, c.limit);
    EXPECT_EQ(whole.err.message(), c.want_err) << c.name;
  }
}

TEST(GzipTest, BombStopsAtTheLimitWithoutInflatingTheRest) {
  // 32 MiB of zeros in about 32 KiB; the output never holds more than the limit.
  const std::string bomb = Packed(std::string(32u << 20, '\0'));
  GzipInflater inflater(1 << 20);
  std::string out;
  // The limit must stop the inflating inside this single call: output is appended in steps of at
  // most 16 KiB, and 64 full steps make exactly 1 MiB, so the next byte is refused.
  const Error e = inflater.Write(bomb, &out);
  EXPECT_EQ(e.message(), "gzip: body decompresses to more than 1048576 bytes");
  EXPECT_LE(out.capacity(), std::size_t{1} << 20);
  // Refused once, refused for good.
  EXPECT_EQ(inflater.Write("more", &out).message(), e.message());
  EXPECT_EQ(inflater.Finish().message(), e.message());
}

TEST(GzipTest, EveryLevelRoundTripsAndBadLevelsFail) {
  // Small and large inputs: the compressor's window follows the input size.
  std::string large;
  for (uint32_t x = 1; large.size() < 300000; x = x * 1103515245 + 12345) {
    large += std::to_string(x % 1000) + (x % 7 ? " " : "\n");
  }
  const std::string text(5000, 'a');
  // The 5000 bytes get a 13-bit window (4096 is too small, 8192 is enough); the large input
  // reaches the 15-bit maximum.
  for (const std::string* input : std::vector<const std::string*>{&text, &large}) {
    for (int level = -2; level <= 9; ++level) {
      auto packed = Gzip(*input, level);
      ASSERT_FALSE(packed.err) << level;
      EXPECT_EQ(Inflated(packed.value), *input) << level;
    }
  }
  EXPECT_LT(Gzip(large, -1).value.size(), large.size() / 2);
  EXPECT_EQ(Inflated(Gzip("", -1).value), "");
  // Level 0 stores without compressing, so it must come out larger than the default level.
  EXPECT_LT(Gzip(text, -1).value.size(), Gzip(text, 0).value.size());
  for (int level : {-3, 10}) EXPECT_TRUE(Gzip(text, level).err) << level;
}

TEST(GzipTest, AppendBoundedGrowsToTheLimitAndNoFurther) {
  std::string s;
  const std::string piece(700, 'p');
  std::size_t total = 0;
  while (AppendBounded(&s, piece.data(), piece.size(), 10000)) total += piece.size();
  // Fourteen pieces of 700 make 9800; a fifteenth would make 10500. The refused append leaves the
  // string as it was, so 200 more bytes still fit exactly.
  EXPECT_EQ(total, 9800u);
  EXPECT_EQ(s.size(), 9800u);
  EXPECT_LE(s.capacity(), 10000u + 15);  // the allocator may round up a little
  EXPECT_TRUE(AppendBounded(&s, piece.data(), 200, 10000));
  EXPECT_FALSE(AppendBounded(&s, piece.data(), 1, 10000));
}

}  // namespace
}  // namespace om::xnet
