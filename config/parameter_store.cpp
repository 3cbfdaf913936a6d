#include "config/parameter_store.h"

#include <set>

#include "log/log.h"

namespace om::config {

Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStoreClient* client,
                                                              const std::string& prefixes) {
  std::map<std::string, std::string> found;
  if (prefixes.empty()) return {found, {}};
  if (client == nullptr) return {found, Error::New("failed to create ssm client")};

  // Pieces are kept as they are, empty ones included: an empty piece reads the root "/".
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    std::size_t comma = prefixes.find(',', start);
    pieces.push_back(prefixes.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  for (const std::string& prefix : pieces) {
    const std::string path = (!prefix.empty() && prefix.back() == '/') ? prefix : prefix + "/";
    std::optional<std::string> token;
    // Every token this prefix has sent: a store (or whatever answers in its place) that hands
    // back any of them, not only the last one, would otherwise make us page for ever.
    std::set<std::string> seen;
    for (int pages = 1;; ++pages) {
      auto [page, err] = client->GetParametersByPath(path, token);
      if (err) return {found, err};
      if (!page) return {found, Error::New("unexpected EOF")};
      for (const auto& param : page->Parameters) {
        if (!param) continue;
        const std::string name = param->Name.value_or("");
        if (name.size() <= path.size()) continue;
        const std::string option =
            name.compare(0, path.size(), path) == 0 ? name.substr(path.size()) : name;
        if (found.count(option)) continue;
        found[option] = param->Value.value_or("");
      }
      const std::string next = page->NextToken.value_or("");
      if (next.empty() || !seen.insert(next).second) break;
      if (pages == kMaxParameterStorePages) {
        log::Warnf("parameter store: stopped reading %q after %d pages", path, pages);
        break;
      }
      token = next;
    }
  }
  return {found, {}};
}

}  // namespace om::config
