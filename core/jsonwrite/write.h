// The one JSON writer of request bodies. The service reads what it is sent with Go's standard
// JSON package and is tested against what that package writes, so bodies are written in its
// forms: no blanks, object keys in the value's own order, strings escaped as fmt::QuoteJSON does
// (with '<', '>' and '&' as \u003c, \u003e, \u0026) and numbers as fmt::FormatFloatJSON writes
// them (1 for 1.0, 1e-7).
//
//   auto body = jsonwrite::Write(ordered_json(record));
//   if (body.err) return body.err;  // a NaN or an infinity
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/errors/error.h"

namespace om::jsonwrite {

// The value as JSON text. Fails, as Go's writer does, on a NaN or an infinite number
// ("json: unsupported value: NaN") and on a binary value, which has no JSON form.
Result<std::string> Write(const nlohmann::ordered_json& value);
Result<std::string> Write(const nlohmann::json& value);

}  // namespace om::jsonwrite
