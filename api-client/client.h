// The one HTTP/JSON client of the monitoring service: request building (URL, headers, gzip JSON
// bodies, query strings), a 60-second overall limit, status checks, JSON decoding, traffic counting
// per resource and a read-only (dry-run) mode. Safe for concurrent use by every task. The
// resources it exposes (Agents, Events, Hosts) are in services.h.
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

#include "api-client/records.h"
#include "api-client/reply.h"
#include "api-client/services.h"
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

// Parses the first JSON value of a reply body and hands it to `decode`. A body of blanks only is
// the error "EOF", or no error at all when `length_declared` is false.
Error DecodeJSON(std::string_view body, bool length_declared, const Client::Decoder& decode);

// A Logger that writes the client's warnings as [WARN] lines of the agent's log.
std::shared_ptr<Logger> NewLogLogger();

}  // namespace om::api
