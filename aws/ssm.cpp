/*
 * Reads parameters by path with decryption: a request is written as JSON, sent through the shared
 * ApiClient, and the reply is mapped to a Page. The reply is read leniently, so fields of an
 * unexpected type count as absent, while a reply that is not a JSON object is an error. The
 * factory builds a new client on each call from the environment it holds.
 */
#include "aws/ssm.h"

#include <nlohmann/json.hpp>

#include "core/jsonread/depth.h"
#include "core/jsonwrite/write.h"
#include "core/textfmt/format.h"

namespace om::aws {

namespace {

class SsmClient : public config::ParameterStoreClient {
 public:
  explicit SsmClient(std::shared_ptr<ApiClient> client) : client_(std::move(client)) {}

  // Has three outcomes: an error, no value when the reply body is empty, or a page, which may hold
  // no parameters.
  Result<std::optional<Page>> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& next_token) override {
    static constexpr char kOperation[] = "GetParametersByPath";
    nlohmann::json req = {{"Path", path}, {"WithDecryption", true}};
    if (next_token) req["NextToken"] = *next_token;
    // Bytes of a path that are not UTF-8 go out as U+FFFD, as Go's encoder sends them.
    auto written = jsonwrite::Write(req);
    if (written.err) return {{}, written.err};
    auto body = client_->CallJson("AmazonSSM", kOperation, written.value);
    if (body.err) return {{}, body.err};
    if (body.value.empty()) return {std::nullopt, {}};  // no reply document at all
    nlohmann::json j;
    try {
      j = jsonread::Parse(body.value);
    } catch (const nlohmann::json::exception& e) {
      return {{}, fmt::Errorf("%s: malformed JSON reply: %s", kOperation, e.what())};
    }
    if (!j.is_object()) return {{}, fmt::Errorf("%s: malformed JSON reply", kOperation)};
    // A missing key and a value that is not a string both give nullopt; an empty string stays an
    // empty string, so callers can tell them apart.
    auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
      auto it = o.find(key);
      if (it == o.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    Page page;
    if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) {
          // Keeps the place of an entry that is not an object, so the page has as many entries as
          // the reply.
          page.Parameters.push_back(std::nullopt);
          continue;
        }
        page.Parameters.push_back(Parameter{text(p, "Name"), text(p, "Value")});
      }
    }
    page.NextToken = text(j, "NextToken");
    return {std::move(page), {}};
  }

 private:
  std::shared_ptr<ApiClient> client_;
};

}  // namespace

std::unique_ptr<config::ParameterStoreClient> NewSsmClient(std::shared_ptr<ApiClient> client) {
  return std::make_unique<SsmClient>(std::move(client));
}

config::ParameterStoreFactory NewSsmParameterStoreFactory(AwsEnvironment environment) {
  // The environment is captured by copy, so the factory can outlive the caller's own.
  return [environment]() -> Result<std::unique_ptr<config::ParameterStoreClient>> {
    auto client = NewServiceClient(environment, kSsmService, "");
    if (client.err) return {{}, client.err};
    return {NewSsmClient(std::move(client.value)), {}};
  };
}

}  // namespace om::aws
