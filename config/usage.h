// The option set's descriptions of itself: the JSON form's pieces. The text listing and the JSON
// document are written by Config::Usage and Config::UsageJSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "config/flagset.h"
#include "core/errors/error.h"

namespace om::config {

// One option in the JSON description.
struct flagSpec {
  const Flag* flag = nullptr;
  bool hidden = false;
  // {"name": ..., "description": ..., "default": ...}
  nlohmann::ordered_json ToJSON() const;
  Result<std::string> MarshalJSON() const;
};

// JSON text with standard escaping, except that "<", ">" and "&" are written as they are.
// U+2028 and U+2029 are escaped and bytes that are not UTF-8 become U+FFFD. indent < 0: compact.
std::string EncodeJSON(const nlohmann::ordered_json& doc, int indent);

}  // namespace om::config
