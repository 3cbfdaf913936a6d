// Option values kept in the AWS parameter store: every parameter directly under a path whose last
// name part matches an option sets that option (source "awsps").
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace om::config {

// The one store operation needed: GetParametersByPath with decryption, one page per call.
class ParameterStoreClient {
 public:
  struct Parameter {
    std::optional<std::string> Name;
    std::optional<std::string> Value;
  };
  struct Page {
    std::vector<std::optional<Parameter>> Parameters;
    std::optional<std::string> NextToken;
  };
  virtual ~ParameterStoreClient() = default;
  // `next_token` absent on the first call for a path. A missing reply is an error.
  virtual Result<std::optional<Page>> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& next_token) = 0;
};

// Makes the client when a prefix is configured (AWS credentials and region from the standard
// chain).
using ParameterStoreFactory = std::function<Result<std::unique_ptr<ParameterStoreClient>>()>;

// The most pages read for one prefix; reaching it ends that prefix's listing with a warning. A
// page holds at most 10 parameters, so this covers 10,000 parameters under one path, the most a
// standard-tier account may hold in a region.
inline constexpr int kMaxParameterStorePages = 1000;

// Reads every prefix of the comma-separated list in order; the first value met for a name wins.
// The paging of a prefix ends at an empty continuation token, at a token that prefix has already
// sent or been given, or after kMaxParameterStorePages pages.
Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStoreClient* client,
                                                              const std::string& prefixes);

}  // namespace om::config
