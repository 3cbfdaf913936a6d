#include "core/jsonwrite/write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace om::jsonwrite {
namespace {

using ojson = nlohmann::ordered_json;

// Uses EXPECT rather than ASSERT, so a failed write is reported and the caller's comparison still
// runs.
std::string Written(const ojson& v) {
  auto out = Write(v);
  EXPECT_FALSE(out.err) << out.err.message();
  return out.value;
}

TEST(JsonWriteTest, WritesTheFormsOfGosEncoder) {
  struct Case {
    const char* name;
    ojson value;
    std::string want;
  };
  // The number cases sit on both sides of each switch in form: 1e20 is spelled out in digits while
  // 1e21 gets an exponent, and 1e-6 is plain while 1e-7 is not. In the case of bytes that are not
  // UTF-8, the cut-off sequence e2 80 gives two replacements, one for each byte.
  const Case cases[] = {
      {"a password with HTML characters", "p&<x>", R"("p\u0026\u003cx\u003e")"},
      {"quotes, backslash and controls", "\"\\\n\r\t\b\f\x01\x1f\x7f",
       R"("\"\\\n\r\t\u0008\u000c\u0001\u001f)"
       "\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other text beyond ASCII kept", "Zoë \U0001F600", "\"Zoë \U0001F600\""},
      {"each byte that is not UTF-8 as one U+FFFD",
       "a\xff\xfe"
       "b\xe2\x80",
       R"("a\ufffd\ufffdb\ufffd\ufffd")"},
      {"whole floats without a fraction", ojson::array({1.0, -2.0, 100.0, 1e20, 0.0, -0.0}),
       "[1,-2,100,100000000000000000000,0,-0]"},
      {"floats in exponent form below 1e-6 and from 1e21",
       ojson::array({1e-7, 1.5e-7, 1e-10, 1e21, 1.5e300, 5e-324, -1e-7}),
       "[1e-7,1.5e-7,1e-10,1e+21,1.5e+300,5e-324,-1e-7]"},
      {"floats in plain form between", ojson::array({1e-6, 0.1, 0.25, 123456789.125, 1.0 / 3}),
       "[0.000001,0.1,0.25,123456789.125,0.3333333333333333]"},
      {"integers at their limits",
       ojson::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()}),
       "[-9223372036854775808,18446744073709551615]"},
      {"objects in their own key order, keys escaped, no blanks",
       ojson{{"z", nullptr}, {"a<", ojson::array()}, {"m", ojson::object()}, {"t", true}},
       R"({"z":null,"a\u003c":[],"m":{},"t":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Written(c.value), c.want);
  }
  // A document with sorted keys (a map) is written in that order too.
  EXPECT_EQ(Write(nlohmann::json{{"b", 1.0}, {"a", "&"}}).value, R"({"a":"\u0026","b":1})");
}

TEST(JsonWriteTest, RefusesWhatJsonCannotHold) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}};
  for (const Case& c : cases) {
    // The bad number sits in an object inside an array, after "ok" has been written, so this also
    // shows that the error climbs out of every level and that the text begun is dropped.
    auto out = Write(ojson{{"ok", 1}, {"deep", ojson::array({ojson{{"x", c.value}}})}});
    EXPECT_EQ(out.err.message(), c.want);
    EXPECT_TRUE(out.value.empty());
  }
  EXPECT_TRUE(Write(ojson::binary({1, 2})).err);
}

}  // namespace
}  // namespace om::jsonwrite
