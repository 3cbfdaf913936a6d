// The one HTTP/JSON client of the monitoring service: request building (URL, headers, gzip JSON
// bodies, query strings), a 60-second overall limit, status checks, JSON decoding, traffic counting
// per resource and a read-only (dry-run) mode. Safe for concurrent use by every task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "api-client/records.h"
#include "core/errors/error.h"
#include "xnet/http.h"

namespace om::api {

// Base of every request URL; set from the agent's api-uri option before the client is created.
void SetBaseURL(std::string url);
std::string BaseURL();
inline constexpr const char* kAPIVersion = "v2";
inline constexpr const char* kLibraryVersion = "v0.2.4";

// One HTTP reply as the caller sees it. Absent (nullopt) when no reply arrived.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  xnet::Headers Header;
  std::string Body;
  int64_t ContentLength = -1;
};

// Where the client's warnings go (the agent hands it the log component's Logger).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& message) = 0;  // an already formatted line
};

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_key;
};

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  Result<std::optional<ApiResponse>> CheckIn(uint64_t host_id, const std::string& agent,
                                             const AgentStatus& status);
  struct ConfigReply {
    StringMap config;
    std::optional<ApiResponse> resp;
    Error err;
  };
  ConfigReply GetConfig(uint64_t host_id, const std::string& agent);
  Result<std::optional<ApiResponse>> ReportConfig(uint64_t host_id, const std::string& agent,
                                                  const ConfigData& data);
  Result<std::optional<ApiResponse>> SendProfile(uint64_t host_id, const std::string& agent,
                                                 const std::string& type, const std::string& bytes);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  // Fills the group "system" into the caller's event when it is empty, then sends it.
  Result<std::optional<ApiResponse>> Create(Event& event);

 private:
  Client* client_;
};

// A filter value for List: a text, a number or a boolean, written in its default text form.
using FilterValue = std::variant<std::string, int64_t, uint64_t, bool>;
using Filter = std::map<std::string, FilterValue>;

class HostsService {
 public:
  explicit HostsService(Client* c) : client_(c) {}
  struct HostsReply {
    std::vector<Host> hosts;
    std::optional<ApiResponse> resp;
    Error err;
  };
  HostsReply List(const std::vector<Filter>& filters);
  Result<std::optional<ApiResponse>> Delete(uint64_t host_id);
  struct RegisterReply {
    HostAgentsResponse response;
    std::optional<ApiResponse> resp;
    Error err;
  };
  RegisterReply RegisterMultiple(const HostAgentsRequest& req);
  struct CredentialsReply {
    StringMap credentials;
    std::optional<ApiResponse> resp;
    Error err;
  };
  CredentialsReply GetCredentials(uint64_t host_id, const std::string& type);
  Result<std::optional<ApiResponse>> SetCredentials(uint64_t host_id, const std::string& type,
                                                    const StringMap& creds);
  Result<std::optional<ApiResponse>> ReportVariables(uint64_t host_id, const StringMap& vars);
  Result<std::optional<ApiResponse>> ModifyTags(uint64_t host_id, const TagsPayload& tags);

 private:
  Client* client_;
};

class Client {
 public:
  // Creates a client and enters it in the process-wide registry. Never fails.
  static std::shared_ptr<Client> NewClient(const std::string& token);

  void SetReadOnly(bool read_only);
  void SetCompressionLevel(int level);
  void SetLogger(std::shared_ptr<Logger> log);
  Stats GetStats() const;

  // A request body: none, or a JSON value already built by the caller.
  using Body = std::optional<nlohmann::ordered_json>;
  // The single request operation behind every resource operation. `target`, when given, receives
  // the decoded reply body.
  Result<std::optional<ApiResponse>> makeRequest(const std::string& method, const std::string& path,
                                                 const std::map<std::string, std::string>* params,
                                                 const Body& body, nlohmann::json* target);

  AgentsService Agents{this};
  EventsService Events{this};
  HostsService Hosts{this};

  std::map<std::string, std::string> Headers;  // sent with every request

 private:
  explicit Client(std::string token);
  std::string token_;
  bool gzip_enabled_ = true;
  int compression_level_ = -1;
  bool read_only_ = false;
  std::shared_ptr<Logger> log_;
  mutable std::mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_;
  uint64_t request_count_ = 0;
};

// Sums of every client ever created.
Stats GetStats();

std::string buildQueryString(const std::map<std::string, std::string>* params);

}  // namespace om::api
