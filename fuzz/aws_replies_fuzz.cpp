// Whole AWS replies through the real client and decoders: DocumentDB's three operations, the
// parameter store (one page, and paging as the option set reads it), and the credential sources
// that read replies (container endpoint, instance metadata, web identity). The fuzz input picks
// the operation and scripts the replies: status codes, an error-type header and bodies.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "aws/client.h"
#include "aws/credentials.h"
#include "aws/docdb_client.h"
#include "aws/ssm.h"
#include "config/parameter_store.h"
#include "fuzz/fuzz_util.h"

namespace {

using namespace om;
using namespace om::aws;

constexpr int kStatuses[] = {200, 200, 200, 204, 400, 401, 403, 404, 405, 429, 500, 503};

struct Script {
  std::vector<HttpResponse> replies;
  std::size_t next = 0;
  std::vector<HttpRequest> requests;

  Transport AsTransport() {
    return [this](const HttpRequest& req, Duration) -> Result<HttpResponse> {
      requests.push_back(req);
      if (next == replies.size()) return {{}, Error::New("connection refused")};
      return {replies[next++], {}};
    };
  }
};

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::shared_ptr<ApiClient> Client(Script& script, const char* signing_name) {
  ClientOptions co;
  co.signing_name = signing_name;
  co.region = "us-east-1";
  co.endpoint = "http://127.0.0.1:9";
  co.transport = script.AsTransport();
  co.sleep = [](Duration) {};
  co.jitter = [] { return 0.0; };
  co.retry.max_attempts = 2;
  return std::make_shared<ApiClient>(std::move(co));
}

ChainOptions Chain(Script& script, std::map<std::string, std::string> vars) {
  ChainOptions o;
  o.env = Env(std::move(vars));
  o.transport = script.AsTransport();
  o.sleep = [](Duration) {};
  o.clock = [] { return TimePoint(std::chrono::seconds(1700000000)); };
  return o;
}

// Secret values the replies carry, when they are long enough to be told apart from the rest.
std::vector<std::string> Secrets(const Script& script) {
  std::vector<std::string> secrets, others;
  for (const HttpResponse& r : script.replies) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      for (const auto& [key, value] : j.items()) {
        if (!value.is_string()) continue;
        (key == "SecretAccessKey" || key == "Token" ? secrets : others)
            .push_back(value.get<std::string>());
      }
    }
    pugi::xml_document doc;
    if (doc.load_buffer(r.body.data(), r.body.size())) {
      for (const char* name : {"SecretAccessKey", "SessionToken"}) {
        doc.find_node([&](const pugi::xml_node& n) {
          if (std::string_view(n.name()) == name) secrets.emplace_back(n.text().get());
          return false;
        });
      }
    }
  }
  std::vector<std::string> out;
  for (const std::string& s : secrets) {
    if (s.size() < 8) continue;
    bool elsewhere = false;
    for (const std::string& o : others) elsewhere = elsewhere || o.find(s) != std::string::npos;
    for (const HttpResponse& r : script.replies) {
      for (const auto& [name, value] : r.headers) {
        elsewhere = elsewhere || value.find(s) != std::string::npos;
      }
    }
    if (!elsewhere) out.push_back(s);
  }
  return out;
}

void CheckNoSecret(const Script& script, const Error& err) {
  if (!err) return;
  for (const std::string& s : Secrets(script)) {
    OM_FUZZ_CHECK(err.message().find(s) == std::string::npos);
  }
}

void CheckError(const Error& err, const char* operation) {
  if (!err) return;
  OM_FUZZ_CHECK(err.message().rfind(std::string(operation) + ": ", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t op = in.ConsumeIntegral<uint8_t>();
  const std::string text = in.ConsumeRandomLengthString(64);  // prefixes, role names, ...
  Script script;
  while (in.remaining_bytes() > 0 && script.replies.size() < 8) {
    HttpResponse r;
    r.status_code = kStatuses[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)];
    if (in.ConsumeBool())
      r.headers.emplace_back("X-Amzn-ErrorType", in.ConsumeRandomLengthString(40));
    r.body = in.ConsumeRandomLengthString(in.remaining_bytes());
    script.replies.push_back(std::move(r));
  }

  switch (op % 8) {
    case 0: {
      auto out = NewDocdbService(Client(script, "rds"))->DescribeDBClusters({text});
      CheckError(out.err, "DescribeDBClusters");
      if (out.err) OM_FUZZ_CHECK(out.value.DBClusters.empty());
      break;
    }
    case 1: {
      DescribeDBInstancesInput req;
      req.Filters.push_back({"db-cluster-id", {text}});
      auto out = NewDocdbService(Client(script, "rds"))->DescribeDBInstances(req);
      CheckError(out.err, "DescribeDBInstances");
      if (out.err) OM_FUZZ_CHECK(out.value.DBInstances.empty());
      break;
    }
    case 2: {
      auto out = NewDocdbService(Client(script, "rds"))->ListTagsForResource({text});
      CheckError(out.err, "ListTagsForResource");
      if (out.err) OM_FUZZ_CHECK(out.value.TagList.empty());
      break;
    }
    case 3: {
      auto ssm = NewSsmClient(Client(script, "ssm"));
      auto page = ssm->GetParametersByPath(text, std::nullopt);
      CheckError(page.err, "GetParametersByPath");
      break;
    }
    case 4: {
      auto ssm = NewSsmClient(Client(script, "ssm"));
      auto found = config::ReadParameterStore(ssm.get(), text);
      // One request per page: paging ends with the replies at the latest.
      OM_FUZZ_CHECK(script.requests.size() <= 2 * script.replies.size() + 2);
      if (!found.err) {
        for (const auto& [name, value] : found.value) OM_FUZZ_CHECK(!name.empty());
      }
      break;
    }
    case 5: {
      auto src = NewContainerSource(
          Chain(script, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}}));
      auto got = src->Retrieve();
      CheckNoSecret(script, got.err);
      if (!got.err) {
        OM_FUZZ_CHECK(got.value.creds.has_value());
        OM_FUZZ_CHECK(!got.value.creds->AccessKeyID.empty() &&
                      !got.value.creds->SecretAccessKey.empty());
      }
      break;
    }
    case 6: {
      auto src = NewInstanceMetadataSource(Chain(script, {}));
      auto got = src->Retrieve();
      CheckNoSecret(script, got.err);
      if (!got.err && got.value.creds) {
        OM_FUZZ_CHECK(!got.value.creds->AccessKeyID.empty() &&
                      !got.value.creds->SecretAccessKey.empty());
      }
      if (!got.err && !got.value.creds) CheckNoSecret(script, Error::New(got.value.absent_reason));
      break;
    }
    default: {
      static fuzz::MemFile token("om-fuzz-token");
      token.Assign("web-identity-token\n");
      auto src =
          NewWebIdentitySource(Chain(script, {{"AWS_WEB_IDENTITY_TOKEN_FILE", token.path()},
                                              {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/r"},
                                              {"AWS_REGION", "us-east-1"}}));
      auto got = src->Retrieve();
      CheckNoSecret(script, got.err);
      if (!got.err) {
        OM_FUZZ_CHECK(got.value.creds.has_value());
        OM_FUZZ_CHECK(!got.value.creds->AccessKeyID.empty() &&
                      !got.value.creds->SecretAccessKey.empty());
      }
      break;
    }
  }
  return 0;
}
