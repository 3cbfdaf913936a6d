// A parameter store held in memory, for tests: replies are looked up by (path, token sent).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/parameter_store.h"

namespace om::config {

class FakeParameterStore : public ParameterStoreClient {
 public:
  using Reply = Result<std::optional<Page>>;
  // The reply to a call for `path` with `token` sent ("" for none). Unlisted calls get an empty
  // page.
  void Add(const std::string& path, const std::string& token, Reply reply) {
    replies_[{path, token}] = std::move(reply);
  }
  // A page of (name, value) parameters with a continuation token.
  static Reply PageOf(std::vector<std::pair<std::string, std::string>> params,
                      std::optional<std::string> next = std::nullopt) {
    Page p;
    for (auto& [n, v] : params) p.Parameters.push_back(Parameter{n, v});
    p.NextToken = std::move(next);
    return {p, {}};
  }

  Result<std::optional<Page>> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& next_token) override {
    calls.emplace_back(path, next_token);
    auto it = replies_.find({path, next_token.value_or("")});
    if (it == replies_.end()) return {Page{}, {}};
    return it->second;
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> calls;

 private:
  std::map<std::pair<std::string, std::string>, Reply> replies_;
};

}  // namespace om::config
