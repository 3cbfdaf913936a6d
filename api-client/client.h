// The one HTTP/JSON client of the monitoring service: request building (URL, headers, gzip JSON
// bodies, query strings), a 60-second overall limit, status checks, JSON decoding, traffic counting
// per resource and a read-only (dry-run) mode. Safe for concurrent use by every task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-client/records.h"
#include "core/errors/error.h"
#include "core/sync/mutex.h"
#include "xnet/http.h"

namespace om::api {

// Base of every request URL; set from the agent's api-uri option before the client is created.
inline constexpr const char* kDefaultBaseURL = "https://app.ombrix.com/api";
void SetBaseURL(std::string url);
std::string BaseURL();
inline constexpr const char* kAPIVersion = "v2";
inline constexpr const char* kLibraryVersion = "v0.2.4";
inline constexpr const char* kUserAgent = "om-api-client-cpp/v0.2.4";
// Overall limit of one request, reply included.
inline constexpr std::chrono::seconds kRequestTimeout{60};

// The error of GetCredentials and SetCredentials for an empty credentials type ("empty host type").
const Error& ErrEmptyHostType();

// One HTTP reply as the caller sees it: the transport's reply, kept whole. Absent (nullopt) when
// no reply arrived.
struct ApiResponse {
  xnet::Response http;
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
  om::Result<std::optional<ApiResponse>> CheckIn(uint64_t host_id, const std::string& agent,
                                                 const AgentStatus& status);
  struct ConfigReply {
    StringMap config;
    std::optional<ApiResponse> resp;
    Error err;
  };
  // The service's configuration for this agent (an empty map when the reply is empty).
  ConfigReply GetConfig(uint64_t host_id, const std::string& agent);
  // Sends a copy in which the present, non-empty values of options named "secret-..." read
  // "secret".
  om::Result<std::optional<ApiResponse>> ReportConfig(uint64_t host_id, const std::string& agent,
                                                      const ConfigData& data);
  om::Result<std::optional<ApiResponse>> SendProfile(uint64_t host_id, const std::string& agent,
                                                     const std::string& type,
                                                     const std::string& bytes);

 private:
  Client* client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  // Fills the group "system" into the caller's event when it is empty, then sends it.
  om::Result<std::optional<ApiResponse>> Create(Event& event);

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
  // Every entry of every filter becomes a query parameter; a later map replaces an earlier key.
  HostsReply List(const std::vector<Filter>& filters);
  om::Result<std::optional<ApiResponse>> Delete(uint64_t host_id);
  struct RegisterReply {
    HostAgentsResponse response;
    std::optional<ApiResponse> resp;
    Error err;
  };
  // Always returns a response record, empty when nothing was read (read-only mode, no reply).
  RegisterReply RegisterMultiple(const HostAgentsRequest& req);
  struct CredentialsReply {
    // Absent when the reply held no map (JSON null); empty when nothing was decoded.
    std::optional<StringMap> credentials;
    std::optional<ApiResponse> resp;
    Error err;
  };
  // An empty type fails with ErrEmptyHostType() before any request.
  CredentialsReply GetCredentials(uint64_t host_id, const std::string& type);
  om::Result<std::optional<ApiResponse>> SetCredentials(uint64_t host_id, const std::string& type,
                                                        const StringMap& creds);
  om::Result<std::optional<ApiResponse>> ReportVariables(uint64_t host_id, const StringMap& vars);
  om::Result<std::optional<ApiResponse>> ModifyTags(uint64_t host_id, const TagsPayload& tags);

 private:
  Client* client_;
};

class Client {
 public:
  // Creates a client and enters it in the process-wide registry. Never fails.
  static std::shared_ptr<Client> NewClient(const std::string& token);

  // Read-only (dry-run) mode: every method but GET and HEAD is answered locally with "200 OK".
  void SetReadOnly(bool read_only);
  // Deflate level of request bodies, -2 (Huffman only) to 9; -1 is the default level (6).
  void SetCompressionLevel(int level);
  // Receives the unexpected-payload warnings; none are written while it is absent.
  void SetLogger(std::shared_ptr<Logger> log);
  Stats GetStats() const;

  // What sends one request and reads its whole reply under an overall limit; xnet::Do unless
  // replaced (tests put a fake here). Set before the client is shared.
  using Transport = std::function<om::Result<xnet::Response>(const xnet::Request&, xnet::Duration)>;
  void SetTransport(Transport transport);

  // A request body: none, or a JSON value already built by the caller.
  using Body = std::optional<nlohmann::ordered_json>;
  // Receives the decoded reply body; an error it returns (or a DecodeError it throws) is a
  // decoding error of the request.
  using Decoder = std::function<Error(const nlohmann::json& value)>;

  // The single request operation behind every resource operation. `target`, when given, receives
  // the decoded reply body.
  om::Result<std::optional<ApiResponse>> makeRequest(
      const std::string& method, const std::string& path,
      const std::map<std::string, std::string>* params, const Body& body, nlohmann::json* target);
  // The same with the decoding left to `decode` (no target when empty).
  om::Result<std::optional<ApiResponse>> makeRequest(
      const std::string& method, const std::string& path,
      const std::map<std::string, std::string>* params, const Body& body, const Decoder& decode);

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
  Transport transport_;
  mutable Mutex stats_mu_;
  std::map<std::string, uint64_t> bytes_sent_ GUARDED_BY(stats_mu_);
  uint64_t request_count_ GUARDED_BY(stats_mu_) = 0;
};

// Sums of every client ever created.
Stats GetStats();

// "" for no or empty parameters, else "?" and the form-encoded parameters sorted by key.
std::string buildQueryString(const std::map<std::string, std::string>* params);

// The body bytes gzip-compressed at a deflate level from -2 to 9 (-1: the default level).
om::Result<std::string> gzipBytes(std::string_view data, int level);

// Parses the first JSON value of a reply body and hands it to `decode`. A body of blanks only is
// the error "EOF", or no error at all when `length_declared` is false.
Error DecodeJSON(std::string_view body, bool length_declared, const Client::Decoder& decode);

// A Logger that writes the client's warnings as [WARN] lines of the agent's log.
std::shared_ptr<Logger> NewLogLogger();

}  // namespace om::api
