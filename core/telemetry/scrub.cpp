/*
 * Builds the name component in one pass; the output's own last byte is the only state needed to
 * collapse separators.
 */
#include "core/telemetry/scrub.h"

namespace om::telemetry {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '?') {
      out.push_back(ch);
    } else if (ch >= 'A' && ch <= 'Z') {
      out.push_back(static_cast<char>(ch - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      // In "a__b" the second underscore finds '_' already at the end and adds nothing.
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace om::telemetry
