// Reading the pieces of AWS replies: ISO 8601 times, XML elements of the query protocol, and the
// AWS error of an error reply in either protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "aws/transport.h"
#include "core/errors/error.h"
#include "xnet/http.h"

namespace om::aws {

// "2024-01-15T10:30:00Z", with optional fraction and a "Z" or "±HH:MM" zone.
Result<TimePoint> ParseIso8601(std::string_view text);

// Text of a direct child element; absent when there is no such child.
std::optional<std::string> XmlText(const pugi::xml_node& parent, const char* name);

// Reads the typed fields of one query-protocol reply. A field that is absent reads as absent. A
// field that is present but malformed also reads as absent and records an error naming it: like
// an AWS SDK's deserializer, the caller then refuses the whole reply (err()), so that nothing is
// registered or reported from a number, boolean or time the reply did not really carry.
//
//   XmlFields f;
//   out.Port = f.Int(node, "Port", kPortMin, kPortMax);
//   if (f.err()) return {{}, f.err().Wrap("DescribeDBInstances: ")};
class XmlFields {
 public:
  // AWS's Integer shape is a 32-bit signed number: the default bounds.
  static constexpr int64_t kIntegerMin = -2147483647 - 1;
  static constexpr int64_t kIntegerMax = 2147483647;

  // Decimal digits with an optional sign (surrounding blanks allowed), within [min, max].
  std::optional<int64_t> Int(const pugi::xml_node& parent, const char* name,
                             int64_t min = kIntegerMin, int64_t max = kIntegerMax);
  // "true" or "false".
  std::optional<bool> Bool(const pugi::xml_node& parent, const char* name);
  // An ISO 8601 time (ParseIso8601).
  std::optional<TimePoint> Time(const pugi::xml_node& parent, const char* name);

  // The first malformed field met, as `malformed <parent>.<name> "<text>": <why>`; empty when
  // every field read so far was absent or well formed.
  const Error& err() const { return err_; }

 private:
  void Fail(const pugi::xml_node& parent, const char* name, const std::string& text,
            std::string_view why);
  Error err_;
};

// The most records one page of a Describe reply holds: AWS caps MaxRecords at 100 and the agent
// reads only the first page.
inline constexpr std::size_t kMaxRecordsPerPage = 100;

// Refuses a list of more `record` elements than one page holds: such a reply is malformed,
// whatever its size in bytes (a DocumentDB cluster has at most 16 instances). Counted before any
// record is built, so a hostile reply costs its parsed XML and nothing more. The error names the
// count: `malformed DBInstances: 10000 DBInstance records, more than the 100 of one page`.
Error CheckRecordCount(const pugi::xml_node& list, const char* record);

// The "<Action>Result" element of a query-protocol reply, or an error naming what was missing.
Result<pugi::xml_node> QueryResult(const pugi::xml_document& doc, std::string_view action);
// Parses an XML reply body.
Error ParseXml(pugi::xml_document& doc, std::string_view body);

struct ApiError {
  std::string code, message;
};
// The AWS error carried by an error reply; empty code when none can be read.
ApiError ParseXmlError(std::string_view body);
ApiError ParseJsonError(std::string_view body, const xnet::Headers& headers);

}  // namespace om::aws
