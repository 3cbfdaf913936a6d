// The resources of the service, grouped as the client exposes them (client->Agents, ->Events,
// ->Hosts). Each operation builds its path and body and makes one request through the client;
// the groups hold nothing but the client they belong to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api-client/records.h"
#include "api-client/reply.h"
#include "core/errors/error.h"

namespace om::api {

class Client;

// The error of GetCredentials and SetCredentials for an empty credentials type ("empty host type").
const Error& ErrEmptyHostType();

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  om::Result<std::optional<ApiResponse>> CheckIn(uint64_t host_id, const std::string& agent,
                                                 const AgentStatus& status);
  // The service's configuration for this agent (an empty map when the reply is empty).
  Reply<StringMap> GetConfig(uint64_t host_id, const std::string& agent);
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
  // Every entry of every filter becomes a query parameter; a later map replaces an earlier key.
  Reply<std::vector<Host>> List(const std::vector<Filter>& filters);
  om::Result<std::optional<ApiResponse>> Delete(uint64_t host_id);
  // Always returns a response record, empty when nothing was read (read-only mode, no reply).
  Reply<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& req);
  // An empty type fails with ErrEmptyHostType() before any request. The value is absent when the
  // reply held no map (JSON null), and empty when nothing was decoded.
  Reply<std::optional<StringMap>> GetCredentials(uint64_t host_id, const std::string& type);
  om::Result<std::optional<ApiResponse>> SetCredentials(uint64_t host_id, const std::string& type,
                                                        const StringMap& creds);
  om::Result<std::optional<ApiResponse>> ReportVariables(uint64_t host_id, const StringMap& vars);
  om::Result<std::optional<ApiResponse>> ModifyTags(uint64_t host_id, const TagsPayload& tags);

 private:
  Client* client_;
};

}  // namespace om::api
