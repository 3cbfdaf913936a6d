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
  std::vector<xnet::Response> replies;
  std::size_t next = 0;
  std::vector<xnet::Request> requests;

  Transport AsTransport() {
    return [this](const xnet::Request& req, Duration) -> Result<xnet::Response> {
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

// Secret values the replies carry (credential fields), each written once in the replies so that
// it can be swapped for another value of the same length without touching anything else. A value
// on the first line of a reply may also be read as a role name (instance metadata), which is no
// secret, and is left out.
std::vector<std::string> Secrets(const Script& script) {
  std::vector<std::string> found;
  for (const xnet::Response& r : script.replies) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      for (const char* key : {"SecretAccessKey", "Token"}) {
        if (j.contains(key) && j[key].is_string()) found.push_back(j[key].get<std::string>());
      }
    }
    pugi::xml_document doc;
    if (doc.load_buffer(r.body.data(), r.body.size())) {
      for (const char* name : {"SecretAccessKey", "SessionToken"}) {
        doc.find_node([&](const pugi::xml_node& n) {
          if (std::string_view(n.name()) == name) found.emplace_back(n.text().get());
          return false;
        });
      }
    }
  }
  std::string all;
  for (const xnet::Response& r : script.replies) {
    all += r.body + '\n';
    for (const auto& [name, value] : r.headers.Fields()) all += value + '\n';
  }
  std::vector<std::string> out;
  for (const std::string& v : found) {
    if (v.size() < 4) continue;
    bool on_first_line = false;
    for (const xnet::Response& r : script.replies) {
      on_first_line =
          on_first_line || r.body.substr(0, r.body.find('\n')).find(v) != std::string::npos;
    }
    if (on_first_line) continue;
    const std::size_t first = all.find(v);
    if (first != std::string::npos && all.find(v, first + 1) == std::string::npos) out.push_back(v);
  }
  return out;
}

// The same replies with every secret swapped for letters of the same length.
Script Swapped(const Script& script, const std::vector<std::string>& secrets) {
  Script other;
  other.replies = script.replies;
  for (const std::string& v : secrets) {
    std::string w(v.size(), 'Q');
    for (std::size_t i = 0; i < v.size(); ++i) w[i] = v[i] == 'Q' ? 'R' : 'Q';
    for (xnet::Response& r : other.replies) {
      if (std::size_t at = r.body.find(v); at != std::string::npos) r.body.replace(at, v.size(), w);
    }
  }
  return other;
}

// What a credential source reports, as text: its error, or why it has no credentials.
std::string Outcome(const Result<CredentialSource::Lookup>& got) {
  if (got.err) return "error: " + got.err.message();
  if (!got.value.creds) return "absent: " + got.value.absent_reason;
  OM_FUZZ_CHECK(!got.value.creds->AccessKeyID.empty() && !got.value.creds->SecretAccessKey.empty());
  return "found";
}

std::unique_ptr<CredentialSource> Source(uint8_t op, Script& script) {
  if (op == 5) {
    return NewContainerSource(
        Chain(script, {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/creds"}}));
  }
  if (op == 6) return NewInstanceMetadataSource(Chain(script, {}));
  static fuzz::MemFile token("om-fuzz-token");
  token.Assign("web-identity-token\n");
  return NewWebIdentitySource(Chain(script, {{"AWS_WEB_IDENTITY_TOKEN_FILE", token.path()},
                                             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/r"},
                                             {"AWS_REGION", "us-east-1"}}));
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
    xnet::Response r;
    r.status_code = kStatuses[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)];
    if (in.ConsumeBool()) r.headers.Add("X-Amzn-ErrorType", in.ConsumeRandomLengthString(40));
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
    default: {
      // Credential sources. Secrets never reach an error or a reason: with the secrets of the
      // replies swapped for other values, the outcome reads the same.
      const uint8_t which = op % 8;
      const std::string outcome = Outcome(Source(which, script)->Retrieve());
      const auto secrets = Secrets(script);
      if (!secrets.empty() && outcome != "found") {
        Script other = Swapped(script, secrets);
        OM_FUZZ_CHECK(Outcome(Source(which, other)->Retrieve()) == outcome);
      }
      break;
    }
  }
  return 0;
}
