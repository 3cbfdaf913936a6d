/*
 * Checks time parsing and error-code extraction on literal replies, without any network. Accepted
 * times are compared as instants, so differently written zones must meet at the same point, and
 * refused ones by their exact error text.
 */
#include "aws/wire.h"

#include <gtest/gtest.h>

namespace om::aws {
namespace {

using namespace std::chrono;

TEST(WireTest, ParseIso8601) {
  // The last minute of a leap day: a slip in the zone or date arithmetic lands on another day.
  const TimePoint base = sys_days{2024y / February / 29} + 23h + 59min + 58s;
  struct Row {
    std::string text;
    std::optional<TimePoint> want;  // absent: refused
  };
  // The "+02:00" row goes back from 1 March 01:59:58 by two hours to base; "-0330" goes forward
  // from 20:29:58 by three and a half.
  for (const Row& row : std::vector<Row>{
           {"2024-02-29T23:59:58Z", base},
           {"2024-02-29T23:59:58.5Z", base + 500ms},
           {"2024-02-29T23:59:58.123456789Z", base + 123456789ns},
           {"2024-03-01T01:59:58+02:00", base},
           {"2024-02-29T20:29:58-0330", base},
           {"2024-02-29t23:59:58z", base},
           {"2024-02-29T23:59:58", base},  // no zone: UTC
           {" 2024-02-29T23:59:58Z\n", base},
           {"2023-02-29T00:00:00Z", std::nullopt},
           {"2024-02-29T24:00:00Z", std::nullopt},
           {"2024-02-29", std::nullopt},
           {"2024-02-29T23:59:58.Z", std::nullopt},
           {"2024-02-29T23:59:58Zjunk", std::nullopt},
           {"1708e9", std::nullopt},
           // Beyond the nanosecond clock's range (1677 to 2262): refused, not wrapped.
           {"2624-02-29T10:29:58.123456789-03:30", std::nullopt},
           {"1600-01-01T00:00:00Z", std::nullopt},
       }) {
    auto r = ParseIso8601(row.text);
    if (row.want) {
      EXPECT_FALSE(r.err) << row.text;
      EXPECT_EQ(r.value, *row.want) << row.text;
    } else {
      EXPECT_EQ(r.err.message(), "invalid time \"" + row.text + "\"");
    }
  }
}

TEST(WireTest, ErrorCodesFromEitherProtocol) {
  auto x = ParseXmlError(
      "<Response><Errors><Error><Code>RequestLimitExceeded</Code><Message>m</Message></Error>"
      "</Errors></Response>");
  EXPECT_EQ(x.code, "RequestLimitExceeded");
  EXPECT_EQ(x.message, "m");
  // Well-formed XML without an Error element, as a proxy might send, must give an empty code.
  EXPECT_EQ(ParseXmlError("<html>502</html>").code, "");
  xnet::Headers headers;
  // The name is in lower case here while the parser asks for "X-Amzn-ErrorType", so this also
  // relies on lookup ignoring case.
  headers.Add("x-amzn-errortype", "ThrottlingException:http://internal.amazon.com/");
  auto j = ParseJsonError(R"({"message":"m"})", headers);
  EXPECT_EQ(j.code, "ThrottlingException");
  EXPECT_EQ(j.message, "m");
  // With no header, the code comes from the body and loses its namespace.
  EXPECT_EQ(ParseJsonError(R"({"__type":"com.amazonaws.ssm#ParameterNotFound"})", {}).code,
            "ParameterNotFound");
}

}  // namespace
}  // namespace om::aws
