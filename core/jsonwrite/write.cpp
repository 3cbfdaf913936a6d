/*
 * Turns a JSON value into text in one depth-first pass that appends to a single string. Append
 * calls itself for array items and object members, and the first value it cannot write ends the
 * walk through every level. WriteValue then drops the partial text, so a result holds either the
 * whole text or an error.
 */
#include "core/jsonwrite/write.h"

#include <cmath>

#include "core/textfmt/float_text.h"
#include "core/textfmt/format.h"
#include "core/textfmt/quote.h"

namespace om::jsonwrite {
namespace {

// Appends v to out; returns the first value that cannot be written.
template <class Json>
Error Append(const Json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return {};
    // Kept apart from the signed case so that values above the int64_t maximum, such as
    // 18446744073709551615, keep their digits.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float: {
      const double d = v.template get<double>();
      // JSON has no form for a NaN or an infinity; testing first means FormatFloatJSON gets finite
      // numbers only.
      if (!std::isfinite(d)) {
        return fmt::Errorf("json: unsupported value: %s", fmt::FormatFloatShortest(d));
      }
      out += fmt::FormatFloatJSON(d);
      return {};
    }
    case nlohmann::json::value_t::string:
      out += fmt::QuoteJSON(v.template get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (Error err = Append(item, out)) return err;
      }
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      // items() walks in the container's own order: insertion order for ordered_json, sorted keys
      // for json.
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += fmt::QuoteJSON(key);
        out += ':';
        if (Error err = Append(item, out)) return err;
      }
      out += '}';
      return {};
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return Error::New("json: unsupported value: binary or discarded JSON value");
}

template <class Json>
Result<std::string> WriteValue(const Json& value) {
  std::string out;
  if (Error err = Append(value, out)) return {{}, err};
  return {std::move(out), {}};
}

}  // namespace

Result<std::string> Write(const nlohmann::ordered_json& value) { return WriteValue(value); }
Result<std::string> Write(const nlohmann::json& value) { return WriteValue(value); }

}  // namespace om::jsonwrite
