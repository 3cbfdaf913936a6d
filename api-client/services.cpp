// The resource operations of the service: each builds a path, a body and a reply target and makes
// one request through the client core.
#include "api-client/services.h"

#include <string_view>
#include <type_traits>
#include <utility>

#include "api-client/client.h"
#include "core/textfmt/format.h"

namespace om::api {

namespace {

using ojson = nlohmann::ordered_json;
using Params = std::map<std::string, std::string>;

const Params kNoParams;

// The body of a GET that has nothing to send.
ojson EmptyObject() { return ojson::object(); }

// Starting from object() matters for an empty map: it is sent as {}, while a default-constructed
// JSON value would be sent as null.
ojson MapBody(const StringMap& m) {
  ojson out = ojson::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// A decoder that reads the reply into a record or a map of texts.
template <class T>
Client::Decoder Into(T& out) {
  // The decoder keeps a reference to its target, so the target must outlive the request. The
  // callers here pass a local, or a field of one, that is still in scope when makeRequest returns.
  return [&out](const nlohmann::json& value) {
    // The target's type picks the branch at compile time: a map of texts goes through
    // ReadStringMap, an optional map handles null first, and any other record goes through its
    // from_json.
    if constexpr (std::is_same_v<T, StringMap>) {
      ReadStringMap(value, out);
    } else if constexpr (std::is_same_v<T, std::optional<StringMap>>) {
      // JSON null takes the map away, which callers tell apart from an empty one.
      if (value.is_null()) {
        out.reset();
        return Error();
      }
      // GetCredentials has already put a map here; this covers a target that arrives absent, since
      // *out needs a value.
      if (!out) out.emplace();
      ReadStringMap(value, *out);
    } else {
      from_json(value, out);
    }
    // Reached only when the read did not throw; the decoder itself never reports a failure by
    // value.
    return Error();
  };
}

// Turns each three bytes into four characters of six bits and pads a last group of one or two
// bytes with '='. SendProfile needs it because a JSON string cannot carry arbitrary bytes.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i rather than subtracting from size() keeps the test right for inputs shorter than
  // two bytes, where the unsigned difference would wrap.
  for (; i + 2 < bytes.size(); i += 3) {
    // The cast to uint8_t comes first because a signed char such as 0xff would extend its sign
    // over the neighbouring bytes. For "foo", n is 0x666f6f, which splits into 25, 38, 61 and 47:
    // "Zm9v".
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left. "f" gives 0x660000, so 25 and 32, and the text is "Zg=="; "fo" also
  // fills the third character and gives "Zm8=".
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    const bool two = i + 1 < bytes.size();
    if (two) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += two ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FilterText(const FilterValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // bool needs a branch of its own, since std::to_string(true) would give "1" and not
        // "true".
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return std::to_string(x);
        }
      },
      v);
}

}  // namespace

const Error& ErrEmptyHostType() {
  // Built on the first call and the same object from then on, so the returned reference stays
  // valid and callers can test for it with Is().
  static const Error err = Error::Sentinel("empty host type");
  return err;
}

// Agents

om::Result<std::optional<ApiResponse>> AgentsService::CheckIn(uint64_t host_id,
                                                              const std::string& agent,
                                                              const AgentStatus& status) {
  return client_->makeRequest("POST", fmt::Sprintf("/hosts/%d/agents/%s/checkin", host_id, agent),
                              &kNoParams, ojson(status), nullptr);
}

// The value is filled by the decoder while makeRequest runs, the response and the error from its
// result afterwards. A value can therefore come back together with an error, so callers must look
// at err first.
Reply<StringMap> AgentsService::GetConfig(uint64_t host_id, const std::string& agent) {
  Reply<StringMap> reply;
  auto r = client_->makeRequest("GET", fmt::Sprintf("/hosts/%d/agents/%s/config", host_id, agent),
                                &kNoParams, EmptyObject(), Into(reply.value));
  reply.response = std::move(r.value);
  reply.err = r.err;
  return reply;
}

om::Result<std::optional<ApiResponse>> AgentsService::ReportConfig(uint64_t host_id,
                                                                   const std::string& agent,
                                                                   const ConfigData& data) {
  // Secret options travel masked; the caller's record stays as it is.
  ConfigData masked;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem copy = elem;
    // All three conditions must hold: "secret" without the dash goes out as it is, and an absent
    // or empty value stays absent or empty. Only Value is replaced; the other fields of the
    // element are copied.
    if (name.starts_with("secret-") && copy.Value && !copy.Value->empty()) copy.Value = "secret";
    masked.Elems.emplace(name, std::move(copy));
  }
  // The map is thrown away, but it is still decoded into, so a reply that is not an object of
  // texts makes the call fail.
  StringMap dropped;
  return client_->makeRequest(
      "PUT", fmt::Sprintf("/hosts/%d/agents/%s/config/current?version=1", host_id, agent),
      &kNoParams, ojson(masked), Into(dropped));
}

om::Result<std::optional<ApiResponse>> AgentsService::SendProfile(uint64_t host_id,
                                                                  const std::string& agent,
                                                                  const std::string& type,
                                                                  const std::string& bytes) {
  return client_->makeRequest("POST",
                              fmt::Sprintf("/hosts/%d/agents/%s/profiles/%s", host_id, agent, type),
                              &kNoParams, ojson(Base64(bytes)), nullptr);
}

// Events

om::Result<std::optional<ApiResponse>> EventsService::Create(Event& event) {
  // Set before the request is made, so the caller's event keeps "system" even when sending fails.
  if (event.Group.empty()) event.Group = "system";
  return client_->makeRequest("POST", "/events", &kNoParams, ojson(event), nullptr);
}

// Hosts

Reply<std::vector<Host>> HostsService::List(const std::vector<Filter>& filters) {
  // An ordered map: the parameters are held in key order, whatever order the filters name them in.
  Params params;
  for (const auto& filter : filters) {
    for (const auto& [key, value] : filter) params[key] = FilterText(value);
  }
  HostList list;
  auto r = client_->makeRequest("GET", "/hosts", &params, EmptyObject(), Into(list));
  Reply<std::vector<Host>> reply;
  // When the reply left Data unset, as after an error with no body, the caller gets an empty
  // vector.
  if (list.Data) reply.value = std::move(*list.Data);
  reply.response = std::move(r.value);
  reply.err = r.err;
  return reply;
}

om::Result<std::optional<ApiResponse>> HostsService::Delete(uint64_t host_id) {
  // Unlike the other operations this one passes no body at all; EmptyObject() would send the text
  // {}.
  return client_->makeRequest("DELETE", fmt::Sprintf("/hosts/%d", host_id), nullptr, std::nullopt,
                              nullptr);
}

Reply<HostAgentsResponse> HostsService::RegisterMultiple(const HostAgentsRequest& req) {
  Reply<HostAgentsResponse> reply;
  auto r =
      client_->makeRequest("PUT", "/hosts?multi=true", &kNoParams, ojson(req), Into(reply.value));
  reply.response = std::move(r.value);
  reply.err = r.err;
  return reply;
}

Reply<std::optional<StringMap>> HostsService::GetCredentials(uint64_t host_id,
                                                             const std::string& type) {
  Reply<std::optional<StringMap>> reply;
  // Checked before the map is created, so a refused call returns neither a map nor a response.
  if (type.empty()) {
    reply.err = ErrEmptyHostType();
    return reply;
  }
  // A new empty map that the reply is decoded into: a reply with nothing to decode (an empty
  // body, read-only mode) returns it empty; only JSON null leaves no map.
  reply.value.emplace();
  auto r = client_->makeRequest("GET", fmt::Sprintf("/hosts/%d/credentials?type=%s", host_id, type),
                                &kNoParams, EmptyObject(), Into(reply.value));
  reply.response = std::move(r.value);
  reply.err = r.err;
  return reply;
}

om::Result<std::optional<ApiResponse>> HostsService::SetCredentials(uint64_t host_id,
                                                                    const std::string& type,
                                                                    const StringMap& creds) {
  if (type.empty()) return {std::nullopt, ErrEmptyHostType()};
  return client_->makeRequest("PUT", fmt::Sprintf("/hosts/%d/credentials?type=%s", host_id, type),
                              &kNoParams, MapBody(creds), nullptr);
}

om::Result<std::optional<ApiResponse>> HostsService::ReportVariables(uint64_t host_id,
                                                                     const StringMap& vars) {
  return client_->makeRequest("PUT", fmt::Sprintf("/hosts/%d/variables", host_id), &kNoParams,
                              MapBody(vars), nullptr);
}

om::Result<std::optional<ApiResponse>> HostsService::ModifyTags(uint64_t host_id,
                                                                const TagsPayload& tags) {
  return client_->makeRequest("PUT", fmt::Sprintf("/hosts/%d/tags", host_id), &kNoParams,
                              ojson(tags), nullptr);
}

}  // namespace om::api
