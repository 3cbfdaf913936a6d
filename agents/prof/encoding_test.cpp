/*
 * Checks the profile encoding at two levels. The first test compares the exact bytes ProtoWriter
 * emits with hex strings; the second builds a small profile, writes it and has external tools
 * decode it, so the result is judged by readers other than the code that wrote it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "agents/prof/builder.h"
#include "agents/prof/proto.h"
#include "agents/prof/testing/profile_tools.h"

namespace om::prof {
namespace {

// Taking each byte as unsigned keeps values from 0x80 up from becoming negative indexes into
// `digits`.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(ProtoWriterTest, WireForms) {
  // A key is the field number times 8 plus the wire type, and varints put the low seven bits
  // first: field 2 with 300 gives 10, then ac 02. An empty Bytes field is still written, while an
  // empty packed list writes nothing.
  const struct {
    std::function<void(ProtoWriter&)> write;
    std::string hex;
  } cases[] = {
      {[](ProtoWriter& w) { w.Uint64(1, 0); }, "0800"},
      {[](ProtoWriter& w) { w.Uint64(1, 127); }, "087f"},
      {[](ProtoWriter& w) { w.Uint64(1, 128); }, "088001"},
      {[](ProtoWriter& w) { w.Uint64(2, 300); }, "10ac02"},
      {[](ProtoWriter& w) { w.Uint64(14, UINT64_MAX); }, "70ffffffffffffffffff01"},
      {[](ProtoWriter& w) { w.Int64(3, -1); }, "18ffffffffffffffffff01"},
      {[](ProtoWriter& w) { w.Uint64(16, 1); }, "800101"},  // field number past 15: two-byte key
      {[](ProtoWriter& w) { w.Bytes(6, ""); }, "3200"},
      {[](ProtoWriter& w) { w.Bytes(6, "cpu"); }, "3203637075"},
      {[](ProtoWriter& w) {
         // The length counts bytes, not elements: 1 takes one byte and 300 two, hence 03.
         w.PackedUint64(1, std::vector<uint64_t>{1, 300});
       },
       "0a0301ac02"},
      {[](ProtoWriter& w) { w.PackedInt64(2, std::vector<int64_t>{}); }, ""},
      {[](ProtoWriter& w) { w.Message(4, [](ProtoWriter& m) { m.Uint64(1, 5); }); }, "22020805"},
  };
  for (const auto& c : cases) {
    ProtoWriter w;
    c.write(w);
    EXPECT_EQ(Hex(w.bytes()), c.hex);
  }
}

TEST(ProfileBuilderTest, NamedSampleDecodesWithItsNameAndStringTableStartsEmpty) {
  if (auto missing = testing::MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  ProfileBuilder b({{"samples", "count"}}, {"samples", "count"}, 1);
  b.AddNamedSample("(thread did not answer)", {3}, {{"thread", "worker", 0, ""}});
  std::string gz;
  // An Error converts to true on failure, so false means the write succeeded.
  ASSERT_FALSE(b.Write(&gz));

  const testing::ToolRun decoded = testing::Protoc(gz);
  ASSERT_EQ(decoded.status, 0) << decoded.output;
  // The profile format requires string index 0 to be the empty string.
  EXPECT_NE(decoded.output.find("string_table: \"\"\nstring_table: \"samples\""), std::string::npos)
      << decoded.output;
  const testing::ToolRun traces = testing::Pprof(gz, "-traces");
  ASSERT_EQ(traces.status, 0) << traces.output;
  EXPECT_TRUE(std::regex_search(traces.output, std::regex(R"(thread:\s+worker\n)")))
      << traces.output;
  EXPECT_TRUE(
      std::regex_search(traces.output, std::regex(R"(\n\s+3\s+\(thread did not answer\)\n)")))
      << traces.output;
}

}  // namespace
}  // namespace om::prof
