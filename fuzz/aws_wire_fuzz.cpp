// The pieces of AWS replies and settings: query-protocol XML, the AWS errors of either protocol,
// ISO 8601 times, the shared config files, ARNs and regions. The first byte chooses the reader;
// the rest is its input.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "aws/docdb_service.h"
#include "aws/endpoints.h"
#include "aws/shared_config.h"
#include "aws/wire.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace om;
using namespace om::aws;

void ReadQueryReply(std::string_view body, uint8_t which) {
  static constexpr const char* kActions[] = {"DescribeDBClusters", "DescribeDBInstances",
                                             "ListTagsForResource", "AssumeRoleWithWebIdentity"};
  pugi::xml_document doc;
  if (ParseXml(doc, body)) return;
  auto result = QueryResult(doc, kActions[which % std::size(kActions)]);
  if (result.err) return;
  // Every field reader on every element below the result, two levels deep.
  for (pugi::xml_node list : result.value.children()) {
    for (pugi::xml_node item : list.children()) {
      for (pugi::xml_node field : item.children()) {
        if (field.type() != pugi::node_element) continue;
        auto text = XmlText(item, field.name());
        OM_FUZZ_CHECK(text.has_value());
        // A present field is either read or refused with an error naming it, never both and
        // never neither.
        XmlFields as_int, as_bool, as_time;
        OM_FUZZ_CHECK(as_int.Int(item, field.name()).has_value() !=
                      static_cast<bool>(as_int.err()));
        OM_FUZZ_CHECK(as_bool.Bool(item, field.name()).has_value() !=
                      static_cast<bool>(as_bool.err()));
        OM_FUZZ_CHECK(as_time.Time(item, field.name()).has_value() !=
                      static_cast<bool>(as_time.err()));
      }
    }
  }
}

void ReadErrors(std::string_view input) {
  (void)ParseXmlError(input);
  const std::size_t nul = input.find('\0');
  xnet::Headers headers;
  std::string_view body = input;
  if (nul != std::string_view::npos) {
    headers.Add("X-Amzn-ErrorType", std::string(input.substr(0, nul)));
    body = input.substr(nul + 1);
  }
  ApiError e = ParseJsonError(body, headers);
  // The code is cut to its last "#" part and before any ":".
  OM_FUZZ_CHECK(e.code.find(':') == std::string::npos);
  OM_FUZZ_CHECK(e.code.find('#') == std::string::npos);
}

void ReadTime(std::string_view text) {
  using namespace std::chrono;
  auto t = ParseIso8601(text);
  if (t.err) return;
  // Blanks around the text change nothing.
  auto padded = ParseIso8601(" " + std::string(text) + "\t");
  OM_FUZZ_CHECK(!padded.err && padded.value == t.value);
  // The instant, written back in UTC with nine fraction digits, reads as the same instant.
  const auto day = floor<days>(t.value);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return;
  const auto in_day = t.value - day;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  const auto ns = duration_cast<nanoseconds>(in_day - h - m - s);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(h.count()), static_cast<int>(m.count()),
                static_cast<int>(s.count()), static_cast<long long>(ns.count()));
  auto back = ParseIso8601(buf);
  if (back.err) std::fprintf(stderr, "%s\n", buf);
  OM_FUZZ_CHECK(!back.err && back.value == t.value);
}

void ReadIni(std::string_view text) {
  for (const auto& [section, keys] : ParseIni(text)) {
    for (const auto& [key, value] : keys) {
      for (char c : key) OM_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      OM_FUZZ_CHECK(key.find('=') == std::string::npos);
      OM_FUZZ_CHECK(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos);
    }
  }
}

void ReadArnAndRegion(std::string_view text) {
  auto arn = ParseArn(std::string(text));
  if (!arn.err) OM_FUZZ_CHECK(arn.value.String() == text);
  if (!ValidateRegion(text)) {
    const Partition p = PartitionOf(text);
    OM_FUZZ_CHECK(!p.id.empty() && !p.dns_suffix.empty());
    for (char c : text) OM_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (which % 5) {
    case 0:
      ReadQueryReply(rest, which / 5);
      break;
    case 1:
      ReadErrors(rest);
      break;
    case 2:
      ReadTime(rest);
      break;
    case 3:
      ReadIni(rest);
      break;
    default:
      ReadArnAndRegion(rest);
      break;
  }
  return 0;
}
