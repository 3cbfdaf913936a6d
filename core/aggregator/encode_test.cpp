/*
 * Pins down the exact bytes of both encodings. Text lines are compared as strings. The first
 * binary test compares a packet byte by byte, and the larger ones go through DecodePacket and
 * compare fields. Buffer sizes are chosen around the limits: an exact fit, one byte less, a name
 * beyond 255 bytes and a buffer beyond 65535.
 */
#include "core/aggregator/encode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/aggregator/testing/packet.h"

namespace om::aggregator {
namespace {

using telemetry::Observation;

TEST(EncodeObservationTest, PlainLines) {
  struct Case {
    Observation obs;
    const char* want;
  } cases[] = {
      {{42, "a.b", 3, 'c', 0, 0}, "42 a.b 3 c"},
      {{0, "a.b", 3, 'c', 0, 0}, "a.b 3 c"},  // host 0: the line starts with the name
      {{7, "x", 0.25, 'g', 0, 0}, "7 x 0.25 g"},
      {{7, "x", 1e21, 'd', 0, 0}, "7 x 1000000000000000000000 d"},
      {{7, "x", 1e-7, 'd', 0, 0}, "7 x 0.0000001 d"},
      {{7, "x", 0.1, 'g', 0, 0}, "7 x 0.1 g"},
      {{7, "x", -2.5, 'g', 0, 0}, "7 x -2.5 g"},
      {{18446744073709551615ull, "x", 1, 'c', 0, 0}, "18446744073709551615 x 1 c"},
      {{1, "t.x", 1500, 't', 0, 0}, "1 t.x 1.5us t"},
      {{1, "t.x", 1, 't', 0, 0}, "1 t.x 0.001us t"},
  };
  // The encoder appends, so each case needs a fresh buffer. In the table, the timing value 1500
  // comes out as 1.5us, and 1e21 and 1e-7 must be written without an exponent.
  for (const auto& c : cases) {
    std::string buf;
    EXPECT_EQ(encodeObservation(c.obs, buf), c.want);
  }
}

TEST(EncodeObservationTest, AppendsToWhatTheBufferHolds) {
  std::string buf = "1 a 1 c\n";
  std::string& out = encodeObservation({2, "b", 2, 'c', 0, 0}, buf);
  EXPECT_EQ(&out, &buf);
  EXPECT_EQ(buf, "1 a 1 c\n2 b 2 c");
}

TEST(EncodeObservationTest, UnknownTypeIsAProgrammingError) {
  std::string buf;
  try {
    encodeObservation({1, "a", 1, 'x', 0, 0}, buf);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The two literals join into "unimplemented typex": the code follows the text without a space.
    EXPECT_STREQ(e.what(),
                 "unimplemented type"
                 "x");
  }
}

// Builds n observations that share host and time stamp, as one packet requires. Names repeat one
// letter, cycling through a to z, and the values are 0.5, 1.5 and so on, so a record out of order
// is noticed.
std::vector<Observation> Named(std::size_t n, std::size_t name_len) {
  std::vector<Observation> v;
  for (std::size_t i = 0; i < n; ++i) {
    std::string name(name_len, static_cast<char>('a' + i % 26));
    v.push_back({0x0102030405060708ull, name, static_cast<double>(i) + 0.5, 'g', 0xA1B2C3D4, 0});
  }
  return v;
}

std::string AsString(std::span<const uint8_t> p) {
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

TEST(EncodeObservationsBinbufTest, HeaderAndRecordsAreBigEndian) {
  std::vector<Observation> obs = {{0x0102030405060708ull, "ab", 1.0, 'c', 0x0A0B0C0D, 0}};
  // The filler 0xEE makes a write past the end visible. The packet takes 16 + 10 + 2 = 28 bytes,
  // so index 28 is the first that must keep it.
  std::vector<uint8_t> buf(64, 0xEE);
  BinPacket p = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(p.count, 1u);
  const std::vector<uint8_t> want = {0x00, 0x1c,                                      // length 28
                                     0x00, 0x01,                                      // count 1
                                     0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
                                     0x0A, 0x0B, 0x0C, 0x0D,                          // time stamp
                                     0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.0
                                     'c',  0x02, 'a',  'b'};
  EXPECT_EQ(std::vector<uint8_t>(p.packet.begin(), p.packet.end()), want);
  // The packet is a view into buf, not a copy, so the next encoding into the same buffer
  // overwrites it.
  EXPECT_EQ(p.packet.data(), buf.data());
  EXPECT_EQ(buf[28], 0xEE);  // nothing written past the packet
}

TEST(EncodeObservationsBinbufTest, TakesTheLongestPrefixThatFits) {
  // Names of 10 bytes take 20 bytes each: 16 + 24 * 20 = 496 fits into 508, a 25th would not.
  auto obs = Named(30, 10);
  std::vector<uint8_t> buf(508);
  BinPacket p = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(p.count, 24u);
  auto d = testing::DecodePacket(AsString(p.packet));
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.length, 496);
  EXPECT_EQ(d.count, 24);
  EXPECT_EQ(d.host, 0x0102030405060708ull);
  EXPECT_EQ(d.ts, 0xA1B2C3D4u);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(d.records[i].name, obs[i].Name);
    EXPECT_EQ(d.records[i].value, obs[i].Value);
    EXPECT_EQ(d.records[i].type, 'g');
  }
  // The rest goes into the next packet.
  BinPacket rest = encodeObservationsBinbuf(std::span(obs).subspan(24), buf);
  // Six of the 30 observations are left, and they get a header of their own.
  EXPECT_EQ(rest.count, 6u);
  EXPECT_EQ(rest.packet.size(), 16u + 6 * 20);
}

TEST(EncodeObservationsBinbufTest, ExactFitAndOneByteShort) {
  auto obs = Named(1, 255);
  // A name of 255 bytes needs 16 + 10 + 255 = 281 bytes.
  std::vector<uint8_t> exact(281);
  BinPacket p = encodeObservationsBinbuf(obs, exact);
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.packet.size(), 281u);
  EXPECT_TRUE(testing::DecodePacket(AsString(p.packet)).valid);

  std::vector<uint8_t> shorter(280, 0x55);
  p = encodeObservationsBinbuf(obs, shorter);
  EXPECT_EQ(p.count, 0u);
  EXPECT_TRUE(p.packet.empty());
  EXPECT_EQ(shorter, std::vector<uint8_t>(280, 0x55));  // untouched

  // An empty input gives count 0 too, so a count of 0 does not by itself mean that an observation
  // was too large.
  EXPECT_EQ(encodeObservationsBinbuf({}, exact).count, 0u);
}

TEST(EncodeObservationsBinbufTest, NameLongerThanTheLengthByteIsCut) {
  auto obs = Named(1, 300);
  // The uncut record would need 16 + 10 + 300 = 326 bytes and still fit here, so the cut can only
  // come from the length byte.
  std::vector<uint8_t> buf(508);
  BinPacket p = encodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(p.count, 1u);
  auto d = testing::DecodePacket(AsString(p.packet));
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.records[0].name, obs[0].Name.substr(0, 255));
}

TEST(EncodeObservationsBinbufTest, LengthFieldNeverWraps) {
  // A buffer beyond what the 16-bit length can say is used only up to 65535 bytes.
  auto obs = Named(5000, 20);
  std::vector<uint8_t> buf(200000);
  BinPacket p = encodeObservationsBinbuf(obs, buf);
  // Each record takes 10 + 20 = 30 bytes, so 65519 / 30 gives 2183 records and a length of 65506.
  // All 5000 would need 150016 bytes, which fits the buffer but would wrap in the length field to
  // 18944.
  EXPECT_EQ(p.count, (65535u - 16) / 30);
  auto d = testing::DecodePacket(AsString(p.packet));
  EXPECT_TRUE(d.valid);
  EXPECT_EQ(d.count, p.count);
}

}  // namespace
}  // namespace om::aggregator
