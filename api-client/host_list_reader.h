// The reader of the host-list reply, the largest reply the agent reads on every poll. Building a
// JSON document of the list and converting it into records costs about as much as the rest of a
// poll; this reader builds the records straight from the JSON reader's events instead, with the
// same lexer and the same "first value only" rule as DecodeJSON.
//
// It handles only the ordinary shape of the reply: an object whose "data" is an array of host
// objects, each known field given at most once with its expected type or null (the service's
// form of a field never filled), and nothing nested deeper than jsonread::kMaxDepth. On anything
// else (a null list item, a duplicate key, a wrong type, a float where an integer belongs,
// unusual tags, a syntax error, a blank body) it gives up and the same bytes are read again
// through DecodeJSON and from_json, so the result and every error text stay exactly those of the
// document path.
#pragma once

#include <string_view>

#include "api-client/records.h"
#include "core/errors/error.h"

namespace om::api {

// Reads a host-list reply body into `out` (which starts empty); the result and the error are
// those of DecodeJSON(body, length_declared, from_json into a HostList). `fast`, when given, is
// set to whether the direct reader handled the body.
[[nodiscard]] Error ReadHostList(std::string_view body, bool length_declared, HostList& out,
                                 bool* fast = nullptr);

// The document path alone, which the direct reader must match and falls back on: DecodeJSON with
// from_json into a HostList.
[[nodiscard]] Error ReadHostListFromDocument(std::string_view body, bool length_declared,
                                             HostList& out);

// The direct reader alone: true when the body had the ordinary shape and `out` holds the list;
// false when it did not, with `out` left in an unspecified state.
[[nodiscard]] bool ReadHostListDirect(std::string_view body, HostList& out);

}  // namespace om::api
