// The service's JSON records. Field order is the JSON key order; json.cpp holds the explicit
// to/from JSON functions (omit-when-empty, null for never-filled lists and maps, digest as a
// string).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace om::api {

using StringMap = std::map<std::string, std::string>;

struct Host {
  uint64_t ID = 0;
  std::string UUID;
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name;
  std::optional<std::string> DisplayName;            // omit when empty
  std::optional<std::vector<std::string>> Bindings;  // null when never filled
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  std::optional<std::vector<nlohmann::json>> Tags;  // null when never filled
  std::string Os;
  std::string Arch;
  std::optional<StringMap> Options;      // omit when empty
  std::optional<StringMap> Credentials;  // omit when empty
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;
  bool operator==(const Host&) const = default;
};

struct Agent {
  std::string AgentName;  // JSON "agent"
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string CDNPath;
  std::string Checksum;
  std::string ChecksumSha256;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  uint32_t LastSeen = 0;
  std::optional<StringMap> Config;  // omit when empty
};

struct HostAgents {
  Host host;
  std::optional<std::vector<Agent>> Agents;  // null when never filled
};

struct HostAgentsRequest {
  uint64_t Parent = 0;  // omit when empty
  std::optional<std::vector<HostAgents>> Data;
};

struct Result {
  int64_t StatusCode = 0;
  std::string Description;  // omit when empty
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data;
  std::optional<std::vector<Result>> Results;
};

// Reply of the host listing.
struct HostList {
  std::optional<std::vector<Host>> Data;
  bool operator==(const HostList&) const = default;
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omit when empty
  std::string Group;
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // JSON string of decimal digits
  std::string Message;
  std::string Meta;
  std::string Action;     // omit when empty
  uint32_t Alert = 0;     // omit when empty
  bool Internal = false;  // omit when empty
  bool Resolved = false;  // omit when empty
};

struct Tag {
  std::string Key;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions;
  std::optional<std::vector<std::string>> Removals;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omit when empty
  bool Sensitive = false;            // omit when empty
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;  // JSON key "Elems"
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks;
};

// A JSON value whose type does not fit the record field it is read into. Thrown only by the
// from_json functions below; the client turns it into an Error (see DecodeJSON).
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// JSON forms (defined in json.cpp). from_json ignores unknown keys, leaves fields of missing or
// null keys at their zero values and throws DecodeError on a value of the wrong type.
void to_json(nlohmann::ordered_json& j, const Host& v);
void from_json(const nlohmann::json& j, Host& v);
void to_json(nlohmann::ordered_json& j, const Agent& v);
void from_json(const nlohmann::json& j, Agent& v);
void to_json(nlohmann::ordered_json& j, const HostAgents& v);
void from_json(const nlohmann::json& j, HostAgents& v);
void to_json(nlohmann::ordered_json& j, const HostAgentsRequest& v);
void from_json(const nlohmann::json& j, HostAgentsRequest& v);
void to_json(nlohmann::ordered_json& j, const Result& v);
void from_json(const nlohmann::json& j, Result& v);
void to_json(nlohmann::ordered_json& j, const HostAgentsResponse& v);
void from_json(const nlohmann::json& j, HostAgentsResponse& v);
void to_json(nlohmann::ordered_json& j, const HostList& v);
void from_json(const nlohmann::json& j, HostList& v);
void to_json(nlohmann::ordered_json& j, const Event& v);
void from_json(const nlohmann::json& j, Event& v);
void to_json(nlohmann::ordered_json& j, const Tag& v);
void from_json(const nlohmann::json& j, Tag& v);
void to_json(nlohmann::ordered_json& j, const TagsPayload& v);
void from_json(const nlohmann::json& j, TagsPayload& v);
void to_json(nlohmann::ordered_json& j, const ConfigElem& v);
void from_json(const nlohmann::json& j, ConfigElem& v);
void to_json(nlohmann::ordered_json& j, const ConfigData& v);
void from_json(const nlohmann::json& j, ConfigData& v);
void to_json(nlohmann::ordered_json& j, const AgentTaskStatus& v);
void from_json(const nlohmann::json& j, AgentTaskStatus& v);
void to_json(nlohmann::ordered_json& j, const AgentStatus& v);
void from_json(const nlohmann::json& j, AgentStatus& v);
// A JSON object of text values (credentials, variables, agent configuration).
void ReadStringMap(const nlohmann::json& j, StringMap& out);

}  // namespace om::api
