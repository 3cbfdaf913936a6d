// Reading the pieces of AWS replies: ISO 8601 times, XML elements of the query protocol, and the
// AWS error of an error reply in either protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "aws/transport.h"
#include "core/errors/error.h"

namespace om::aws {

// "2024-01-15T10:30:00Z", with optional fraction and a "Z" or "±HH:MM" zone.
Result<TimePoint> ParseIso8601(std::string_view text);

// Text of a direct child element; absent when there is no such child.
std::optional<std::string> XmlText(const pugi::xml_node& parent, const char* name);
std::optional<int64_t> XmlInt(const pugi::xml_node& parent, const char* name);
std::optional<bool> XmlBool(const pugi::xml_node& parent, const char* name);
std::optional<TimePoint> XmlTime(const pugi::xml_node& parent, const char* name);

// The "<Action>Result" element of a query-protocol reply, or an error naming what was missing.
Result<pugi::xml_node> QueryResult(const pugi::xml_document& doc, std::string_view action);
// Parses an XML reply body.
Error ParseXml(pugi::xml_document& doc, std::string_view body);

struct ApiError {
  std::string code, message;
};
// The AWS error carried by an error reply; empty code when none can be read.
ApiError ParseXmlError(std::string_view body);
ApiError ParseJsonError(std::string_view body, const HeaderList& headers);

}  // namespace om::aws
