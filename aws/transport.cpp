/*
 * Looks up and replaces headers in a list without regard to case. HeaderValue returns the first
 * match, or an empty string, which an empty header gives too.
 */
#include "aws/transport.h"

#include "core/textfmt/ascii.h"

namespace om::aws {

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (fmt::EqualFold(k, name)) return v;
  }
  return {};
}

void SetHeader(HeaderList& headers, std::string name, std::string value) {
  // Removes every spelling and duplicate, leaving one entry.
  std::erase_if(headers, [&](const auto& kv) { return fmt::EqualFold(kv.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace om::aws
