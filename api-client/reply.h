// What a call of the service gives back: the HTTP reply as the transport returned it and, for the
// calls that read something, the value decoded from it.
//
//   auto creds = client->Hosts.GetCredentials(host_id, "docdb");
//   if (creds.err) return creds.response && creds.response->http.status_code >= 500;
//   Use(creds.value);
#pragma once

#include <optional>

#include "core/errors/error.h"
#include "xnet/http.h"

namespace om::api {

// One HTTP reply as the caller sees it: the transport's reply, kept whole. Absent (nullopt) when
// no reply arrived.
struct ApiResponse {
  xnet::Response http;
};

// The reply of a call that reads a value. The value is whatever was decoded, also beside an error
// (a refused status still has its body read), and its empty form when nothing was; the HTTP reply
// is absent when none arrived. Must be used like every error: a deliberate drop is written
// `(void)` with the reason. Calls that read nothing return Result<std::optional<ApiResponse>>.
template <class T>
struct [[nodiscard]] Reply {
  T value{};
  Error err;
  std::optional<ApiResponse> response;
};

}  // namespace om::api
