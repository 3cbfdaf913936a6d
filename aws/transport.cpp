#include "aws/transport.h"

#include <algorithm>
#include <cctype>

namespace om::aws {

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

void SetHeader(HeaderList& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& kv) { return EqualFold(kv.first, name); });
  headers.emplace_back(std::move(name), std::move(value));
}

}  // namespace om::aws
