// JSON forms of the service's records. Writers put the keys in declared order; readers are
// lenient about unknown and missing keys and strict about value types.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "api-client/records.h"
#include "core/textfmt/format.h"
#include "core/textfmt/parse_int.h"

namespace om::api {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// The text for a number carries its value, so an out-of-range one shows up in the message:
// 4294967296 becomes "number 4294967296". For the other kinds only the kind is named, not the
// content.
std::string KindName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number " + v.dump();
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// An empty key selects the message for a whole value, which is how RequireObject and ReadStringMap
// call it; otherwise the key is quoted as the field. Since this throws, the readers need no return
// after calling it.
[[noreturn]] void Mismatch(const json& v, std::string_view key, std::string_view type) {
  if (key.empty()) {
    throw DecodeError(
        fmt::Sprintf("json: cannot unmarshal %s into value of type %s", KindName(v), type));
  }
  throw DecodeError(
      fmt::Sprintf("json: cannot unmarshal %s into field %q of type %s", KindName(v), key, type));
}

// Readers: a null value leaves the field as it is (optionals become absent).
void Read(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Mismatch(v, key, "string");
  out = v.get_ref<const std::string&>();
}

void Read(const json& v, std::string_view key, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Mismatch(v, key, "bool");
  out = v.get<bool>();
}

void Read(const json& v, std::string_view key, double& out) {
  if (v.is_null()) return;
  if (!v.is_number()) Mismatch(v, key, "float64");
  out = v.get<double>();
}

// Accepts a JSON integer only if T can hold it. Text, booleans and numbers stored as floating
// point, such as 1.5, are refused and never rounded.
template <class T>
requires std::is_integral_v<T> &&
    (!std::is_same_v<T, bool>)void Read(const json& v, std::string_view key, T& out) {
  if (v.is_null()) return;
  const char* type = std::is_same_v<T, uint32_t>   ? "uint32"
                     : std::is_same_v<T, uint64_t> ? "uint64"
                     : std::is_same_v<T, int64_t>  ? "int64"
                                                   : "integer";
  // The unsigned test has to come first, because is_number_integer() is true for unsigned values
  // as well. The parser stores non-negative integers as unsigned, so 7 lands here and -2 in the
  // next branch.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // For uint32_t the limit is 4294967295, so 4294967296 is refused here; without the check the
    // cast would wrap it to 0.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) Mismatch(v, key, type);
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // Decided at compile time, so the signed range check below is built only for signed T, where
    // casting the limits to int64_t loses nothing.
    if constexpr (std::is_unsigned_v<T>) {
      Mismatch(v, key, type);  // negative
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        Mismatch(v, key, type);
      }
      out = static_cast<T>(i);
    }
  } else {
    Mismatch(v, key, type);
  }
}

// Takes any kind of value, null included, where the other readers skip or reset on null. This is
// what keeps a null inside Host's tags as an element of its own.
void Read(const json& v, std::string_view, json& out) { out = v; }

// Entries are added to what out already holds, replacing equal keys; nothing is cleared first. A
// null item is stored as an empty string, and an item of another type is reported under its own
// key, not under the name of the map.
void Read(const json& v, std::string_view key, StringMap& out) {
  if (v.is_null()) return;
  if (!v.is_object()) Mismatch(v, key, "map of strings");
  for (const auto& [k, item] : v.items()) {
    std::string text;
    Read(item, k, text);
    out[k] = std::move(text);
  }
}

// Calls to Read inside these templates find the overloads declared above them; the unnamed
// namespace is not searched through the argument types. A new overload must therefore stand above
// each template that should reach it.
template <class T>
void Read(const json& v, std::string_view key, std::vector<T>& out);

// Satisfied by the structs that have a from_json taking a json and a T, so one Read overload
// serves them all, nested or in lists. A new record qualifies once its from_json is declared ahead
// of this point.
template <class T>
concept Record = requires(const json& j, T& t) {
  from_json(j, t);
}
&&std::is_class_v<T> && !std::is_same_v<T, std::string>;

// Checking for an object here, before from_json does its own check, lets the error name the field:
// {"data":[1]} is reported against "data" and not just against a record type.
template <Record T>
void Read(const json& v, std::string_view key, T& out) {
  if (v.is_null()) return;
  if (!v.is_object()) Mismatch(v, key, "object");
  from_json(v, out);
}

// Replaces the earlier content, unlike the map reader. Each element starts as T{}, so a null
// element in a list of strings or records becomes a default one and the count is kept. Elements of
// the wrong type are reported under the key of the list.
template <class T>
void Read(const json& v, std::string_view key, std::vector<T>& out) {
  if (v.is_null()) return;
  if (!v.is_array()) Mismatch(v, key, "array");
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T elem{};
    Read(item, key, elem);
    out.push_back(std::move(elem));
  }
}

// Null clears the optional, while [] or "" leaves it engaged but empty, so the two stay
// distinguishable after reading. The value is built aside and moved in last; if a nested read
// throws, out keeps what it had.
template <class T>
void Read(const json& v, std::string_view key, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  Read(v, key, value);
  out = std::move(value);
}

// Reads obj[key] into out when the key is present.
template <class T>
void Field(const json& obj, const char* key, T& out) {
  // A missing key leaves out untouched, even an optional, so decoding into a record that was used
  // before keeps its older values for the keys not sent.
  auto it = obj.find(key);
  if (it != obj.end()) Read(*it, key, out);
}

// Lets null through on purpose: the from_json functions return right after this call when they see
// null, leaving the record unchanged. Past that point j is known to be an object, as Field
// expects.
void RequireObject(const json& j, std::string_view type) {
  if (!j.is_object() && !j.is_null()) Mismatch(j, "", type);
}

// Writers.
template <class T>
ojson ListOrNull(const std::optional<std::vector<T>>& list) {
  // An absent list is written as null and an empty one as [], the counterpart of what the optional
  // reader does with them.
  if (!list) return nullptr;
  ojson out = ojson::array();
  for (const auto& item : *list) out.push_back(ojson(item));
  return out;
}

// StringMap iterates in key order, so the output is sorted whatever the order of insertion: user
// then host is written as host, user.
ojson MapJSON(const StringMap& m) {
  ojson out = ojson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

}  // namespace

// Null leaves out as it is, and entries are merged into those already there. Pass an empty map to
// get just the content of j.
void ReadStringMap(const json& j, StringMap& out) { Read(j, "", out); }

// Host
void to_json(ojson& j, const Host& v) {
  // ordered_json keeps keys in order of insertion, so the sequence of assignments below is the key
  // order on the wire. Moving a line changes the output.
  j = ojson::object();
  j["id"] = v.ID;
  j["uuid"] = v.UUID;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  j["deleted"] = v.Deleted;
  j["lastSeen"] = v.LastSeen;
  j["parent"] = v.Parent;
  j["cluster"] = v.Cluster;
  j["name"] = v.Name;
  // An absent name and an empty one are both left out, so an empty string that was read does not
  // come back when the record is written again.
  if (v.DisplayName && !v.DisplayName->empty()) j["displayName"] = *v.DisplayName;
  j["bindings"] = ListOrNull(v.Bindings);
  j["type"] = v.Type;
  j["description"] = v.Description;
  j["status"] = v.Status;
  // Each tag may be any JSON value. Objects in it were held by the plain json type, which sorts
  // keys, so {"z":1,"a":2} goes out as {"a":2,"z":1}.
  if (v.Tags) {
    ojson tags = ojson::array();
    for (const auto& t : *v.Tags) tags.push_back(ojson(t));
    j["tags"] = std::move(tags);
  } else {
    j["tags"] = nullptr;
  }
  j["os"] = v.Os;
  j["arch"] = v.Arch;
  // For these two maps empty and absent look the same in the output, unlike bindings, where [] and
  // null differ.
  if (v.Options && !v.Options->empty()) j["options"] = MapJSON(*v.Options);
  if (v.Credentials && !v.Credentials->empty()) j["credentials"] = MapJSON(*v.Credentials);
  j["discovered"] = v.Discovered;
  j["hidden"] = v.Hidden;
  j["isNameUnique"] = v.IsNameUnique;
}

void from_json(const json& j, Host& v) {
  RequireObject(j, "Host");
  if (j.is_null()) return;
  // Fields are assigned one by one, so a DecodeError at a later key leaves the earlier ones
  // already changed. Discard the record when decoding fails.
  Field(j, "id", v.ID);
  Field(j, "uuid", v.UUID);
  Field(j, "created", v.Created);
  Field(j, "updated", v.Updated);
  Field(j, "deleted", v.Deleted);
  Field(j, "lastSeen", v.LastSeen);
  Field(j, "parent", v.Parent);
  Field(j, "cluster", v.Cluster);
  Field(j, "name", v.Name);
  Field(j, "displayName", v.DisplayName);
  Field(j, "bindings", v.Bindings);
  Field(j, "type", v.Type);
  Field(j, "description", v.Description);
  Field(j, "status", v.Status);
  Field(j, "tags", v.Tags);
  Field(j, "os", v.Os);
  Field(j, "arch", v.Arch);
  Field(j, "options", v.Options);
  Field(j, "credentials", v.Credentials);
  Field(j, "discovered", v.Discovered);
  Field(j, "hidden", v.Hidden);
  Field(j, "isNameUnique", v.IsNameUnique);
}

// Agent
void to_json(ojson& j, const Agent& v) {
  j = ojson::object();
  j["agent"] = v.AgentName;
  j["osHost"] = v.OsHost;
  j["targetHost"] = v.TargetHost;
  j["version"] = v.Version;
  j["currentVersion"] = v.CurrentVersion;
  j["cdnPath"] = v.CDNPath;
  j["checksum"] = v.Checksum;
  j["checksumSha256"] = v.ChecksumSha256;
  j["autoUpgrade"] = v.AutoUpgrade;
  j["isSupervisor"] = v.IsSupervisor;
  j["running"] = v.Running;
  j["enabled"] = v.Enabled;
  j["active"] = v.Active;
  j["needsRestart"] = v.NeedsRestart;
  j["commandsPending"] = v.CommandsPending;
  j["status"] = v.Status;
  j["lastSuccessTs"] = v.LastSuccessTs;
  j["lastErrorTs"] = v.LastErrorTs;
  j["lastErrorDesc"] = v.LastErrorDesc;
  j["lastErrorEvent"] = v.LastErrorEvent;
  j["lastSeen"] = v.LastSeen;
  // The last key, and the only conditional one here; the others are written even at their zero
  // values.
  if (v.Config && !v.Config->empty()) j["config"] = MapJSON(*v.Config);
}

void from_json(const json& j, Agent& v) {
  RequireObject(j, "Agent");
  if (j.is_null()) return;
  Field(j, "agent", v.AgentName);
  Field(j, "osHost", v.OsHost);
  Field(j, "targetHost", v.TargetHost);
  Field(j, "version", v.Version);
  Field(j, "currentVersion", v.CurrentVersion);
  Field(j, "cdnPath", v.CDNPath);
  Field(j, "checksum", v.Checksum);
  Field(j, "checksumSha256", v.ChecksumSha256);
  Field(j, "autoUpgrade", v.AutoUpgrade);
  Field(j, "isSupervisor", v.IsSupervisor);
  Field(j, "running", v.Running);
  Field(j, "enabled", v.Enabled);
  Field(j, "active", v.Active);
  Field(j, "needsRestart", v.NeedsRestart);
  Field(j, "commandsPending", v.CommandsPending);
  Field(j, "status", v.Status);
  Field(j, "lastSuccessTs", v.LastSuccessTs);
  Field(j, "lastErrorTs", v.LastErrorTs);
  Field(j, "lastErrorDesc", v.LastErrorDesc);
  Field(j, "lastErrorEvent", v.LastErrorEvent);
  Field(j, "lastSeen", v.LastSeen);
  Field(j, "config", v.Config);
}

// HostAgents, registration request and response, host list
void to_json(ojson& j, const HostAgents& v) {
  j = ojson::object();
  // The host goes through its own to_json and is written even when it was never filled; only the
  // agents can be null.
  j["host"] = ojson(v.host);
  j["agents"] = ListOrNull(v.Agents);
}

void from_json(const json& j, HostAgents& v) {
  RequireObject(j, "HostAgents");
  if (j.is_null()) return;
  Field(j, "host", v.host);
  Field(j, "agents", v.Agents);
}

void to_json(ojson& j, const HostAgentsRequest& v) {
  j = ojson::object();
  // Zero stands for no parent. Reading a missing key leaves the field at its initial 0, so the
  // omission survives a round trip.
  if (v.Parent != 0) j["parent"] = v.Parent;
  j["data"] = ListOrNull(v.Data);
}

void from_json(const json& j, HostAgentsRequest& v) {
  RequireObject(j, "HostAgentsRequest");
  if (j.is_null()) return;
  Field(j, "parent", v.Parent);
  Field(j, "data", v.Data);
}

void to_json(ojson& j, const Result& v) {
  j = ojson::object();
  j["statusCode"] = v.StatusCode;
  if (!v.Description.empty()) j["description"] = v.Description;
}

void from_json(const json& j, Result& v) {
  RequireObject(j, "Result");
  if (j.is_null()) return;
  Field(j, "statusCode", v.StatusCode);
  Field(j, "description", v.Description);
}

void to_json(ojson& j, const HostAgentsResponse& v) {
  j = ojson::object();
  j["data"] = ListOrNull(v.Data);
  j["results"] = ListOrNull(v.Results);
}

void from_json(const json& j, HostAgentsResponse& v) {
  RequireObject(j, "HostAgentsResponse");
  if (j.is_null()) return;
  // Errors inside list elements name the innermost field: a text statusCode in results is reported
  // as "statusCode", without the list or the index.
  Field(j, "data", v.Data);
  Field(j, "results", v.Results);
}

void to_json(ojson& j, const HostList& v) {
  j = ojson::object();
  j["data"] = ListOrNull(v.Data);
}

void from_json(const json& j, HostList& v) {
  RequireObject(j, "hostList");
  if (j.is_null()) return;
  Field(j, "data", v.Data);
}

// Event
void to_json(ojson& j, const Event& v) {
  j = ojson::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  // Tested at its place in the sequence, so that a category, when there is one, lands between type
  // and group.
  if (!v.Category.empty()) j["category"] = v.Category;
  j["group"] = v.Group;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  // As text all digits of a uint64 survive, also in readers that hold JSON numbers as doubles,
  // which are exact for every integer only up to 2^53.
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  // Zero and false equal the initial values of these fields, so a reader starting from a fresh
  // Event restores them from the missing keys.
  if (v.Alert != 0) j["alert"] = v.Alert;
  if (v.Internal) j["internal"] = v.Internal;
  if (v.Resolved) j["resolved"] = v.Resolved;
}

void from_json(const json& j, Event& v) {
  RequireObject(j, "Event");
  if (j.is_null()) return;
  Field(j, "start", v.Start);
  Field(j, "uuid", v.UUID);
  Field(j, "host", v.Host);
  Field(j, "type", v.Type);
  Field(j, "category", v.Category);
  Field(j, "group", v.Group);
  Field(j, "metric", v.Metric);
  Field(j, "duration", v.Duration);
  Field(j, "level", v.Level);
  Field(j, "score", v.Score);
  // Handled apart from Field because the integer reader would demand a JSON number, which is what
  // must be refused here: 42 fails and "42" passes. Missing or null leaves the digest as it is.
  if (auto it = j.find("digest"); it != j.end() && !it->is_null()) {
    // The digest travels as a string of decimal digits.
    if (!it->is_string()) Mismatch(*it, "digest", "uint64 in a string");
    // Decimal, as the service writes it: a leading zero is not an octal prefix.
    auto parsed = fmt::ParseDecimalUint(it->get_ref<const std::string&>());
    if (parsed.err) Mismatch(*it, "digest", "uint64 in a string");
    v.Digest = parsed.value;
  }
  Field(j, "message", v.Message);
  Field(j, "meta", v.Meta);
  Field(j, "action", v.Action);
  Field(j, "alert", v.Alert);
  Field(j, "internal", v.Internal);
  Field(j, "resolved", v.Resolved);
}

// Tags
void to_json(ojson& j, const Tag& v) {
  j = ojson::object();
  j["key"] = v.Key;
  j["value"] = v.Value;
}

void from_json(const json& j, Tag& v) {
  RequireObject(j, "Tag");
  if (j.is_null()) return;
  Field(j, "key", v.Key);
  Field(j, "value", v.Value);
}

void to_json(ojson& j, const TagsPayload& v) {
  j = ojson::object();
  j["additions"] = ListOrNull(v.Additions);
  j["removals"] = ListOrNull(v.Removals);
}

void from_json(const json& j, TagsPayload& v) {
  RequireObject(j, "TagsPayload");
  if (j.is_null()) return;
  Field(j, "additions", v.Additions);
  Field(j, "removals", v.Removals);
}

// Configuration report
void to_json(ojson& j, const ConfigElem& v) {
  j = ojson::object();
  // The key is written even without a value, as null. Both arms are wrapped in ojson to give the
  // conditional one common type.
  j["value"] = v.Value ? ojson(*v.Value) : ojson(nullptr);
  if (!v.Source.empty()) j["source"] = v.Source;
  if (v.Sensitive) j["sensitive"] = v.Sensitive;
}

void from_json(const json& j, ConfigElem& v) {
  RequireObject(j, "ConfigElem");
  if (j.is_null()) return;
  Field(j, "value", v.Value);
  Field(j, "source", v.Source);
  Field(j, "sensitive", v.Sensitive);
}

void to_json(ojson& j, const ConfigData& v) {
  // Elements come out sorted by name, as the map holds them. A report without elements is written
  // as {"Elems":{}}, not as null.
  ojson elems = ojson::object();
  for (const auto& [name, elem] : v.Elems) elems[name] = ojson(elem);
  j = ojson::object();
  j["Elems"] = std::move(elems);
}

void from_json(const json& j, ConfigData& v) {
  RequireObject(j, "ConfigData");
  if (j.is_null()) return;
  // Walked by hand, since no Read overload takes a map of ConfigElem. Missing and null both leave
  // the elements as they are.
  auto it = j.find("Elems");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_object()) Mismatch(*it, "Elems", "map of ConfigElem");
  for (const auto& [name, item] : it->items()) {
    ConfigElem elem;
    // The element name serves as the key, so an element that is not an object is reported by name.
    // A null element is stored with default contents.
    Read(item, name, elem);
    v.Elems[name] = std::move(elem);
  }
}

// Check-in
void to_json(ojson& j, const AgentTaskStatus& v) {
  j = ojson::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
}

void from_json(const json& j, AgentTaskStatus& v) {
  RequireObject(j, "AgentTaskStatus");
  if (j.is_null()) return;
  Field(j, "name", v.Name);
  Field(j, "status", v.Status);
  Field(j, "event", v.Event);
  Field(j, "ts", v.Ts);
}

void to_json(ojson& j, const AgentStatus& v) {
  j = ojson::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  // Null tells a status whose tasks were never filled from one with an empty list, which is
  // written as [].
  j["tasks"] = ListOrNull(v.Tasks);
}

void from_json(const json& j, AgentStatus& v) {
  RequireObject(j, "AgentStatus");
  if (j.is_null()) return;
  Field(j, "pid", v.Pid);
  Field(j, "version", v.Version);
  Field(j, "started", v.Started);
  Field(j, "sha", v.Sha);
  Field(j, "ts", v.Ts);
  Field(j, "tasks", v.Tasks);
}

}  // namespace om::api
